/*
 * Formats results for output and gathers the closing summary. A ScanRow becomes a JSON object or a
 * table line on its own, with no state kept between rows. The summary is built up instead:
 * AddToSummary files each row under its port and setting in a list owned by the caller, and
 * SummaryLines turns that list into text at the end.
 */
#include "ScanRow.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

const QString kTimeFormat = QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz");

QString SettingText(const LineSetting &s) {
  return QStringLiteral("%1 %2 %3").arg(s.speed).arg(ParityName(s.parity)).arg(s.stopBits);
}

QString AddressList(const QList<int> &addresses) {
  QStringList texts;
  for (const int a : addresses) texts << QString::number(a);
  return texts.join(QStringLiteral(", "));
}

}  // namespace

QByteArray ScanRowJson(const ScanRow &r) {
  QJsonObject o;
  o.insert(QStringLiteral("port"), r.row.port);
  o.insert(QStringLiteral("address"), r.row.address);
  o.insert(QStringLiteral("speed"), r.setting.speed);
  o.insert(QStringLiteral("parity"), ParityName(r.setting.parity));
  o.insert(QStringLiteral("stop_bits"), r.setting.stopBits);
  o.insert(QStringLiteral("code"), r.row.code);
  o.insert(QStringLiteral("text"), r.row.text);
  // A default QJsonValue is null, which keeps "no name" apart from a device whose name is empty.
  o.insert(QStringLiteral("name"), r.found() ? QJsonValue(r.name) : QJsonValue());
  o.insert(QStringLiteral("found"), r.found());
  o.insert(QStringLiteral("answer_ms"), r.answerMs);
  // Converted from the row's time to local time; the format carries no offset, so readers can't
  // tell the zone from the text.
  o.insert(QStringLiteral("time"), r.row.time.toLocalTime().toString(kTimeFormat));
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// A negative width aligns left, a positive one right. ScanTableLine repeats these widths, so
// change both together or the columns drift apart.
QString ScanTableHeader() {
  return QStringLiteral("%1 %2 %3 %4 %5 %6")
      .arg(QStringLiteral("Порт"), -6)
      .arg(QStringLiteral("Адрес"), 5)
      .arg(QStringLiteral("Скорость"), 8)
      .arg(QStringLiteral("Четн/стоп"), -10)
      .arg(QStringLiteral("Код"), 3)
      .arg(QStringLiteral("Имя прибора или результат"));
}

QString ScanTableLine(const ScanRow &r) {
  // The last arg call fills %6 and %7 in one pass, so a device name containing something like "%7"
  // is printed as it is.
  return QStringLiteral("%1 %2 %3 %4 %5 %6%7")
      .arg(r.row.port, -6)
      .arg(r.row.address, 5)
      .arg(r.row.speed, 8)
      .arg(QStringLiteral("%1/%2").arg(ParityName(r.setting.parity)).arg(r.setting.stopBits), -10)
      .arg(r.row.code, 3)
      .arg(r.found() ? QStringLiteral("✓ ") : QString(), r.row.text);
}

bool GarbledAnswer(int code) {
  return code == 2 || code == 12 || code == 13 || code == 16;
}

void AddToSummary(QList<SettingSummary> &summaries, const ScanRow &row) {
  auto it = std::find_if(summaries.begin(), summaries.end(), [&row](const SettingSummary &s) {
    return s.port == row.row.port && s.setting == row.setting;
  });
  if (it == summaries.end()) {
    summaries.append({row.row.port, row.setting, 0, {}, 0, {}, {}});
    // Appending may move the list's storage, so the iterator is taken anew.
    it = summaries.end() - 1;
  }
  ++it->asked;
  if (row.found()) it->found << row.row.address;
  // A device's exception is a frame too: the line's settings are right.
  if (row.found() || ModbusException(row.row.code)) ++it->valid;
  if (ModbusException(row.row.code)) it->refused << row.row.address;
  if (GarbledAnswer(row.row.code)) it->garbled << row.row.address;
}

QStringList SummaryLines(const QList<SettingSummary> &summaries) {
  QStringList lines;
  for (const SettingSummary &s : summaries) {
    QString line = QStringLiteral("%1 %2: опрошено %3, найдено %4")
                       .arg(s.port, SettingText(s.setting))
                       .arg(s.asked)
                       .arg(s.found.size());
    if (!s.found.isEmpty()) line += QStringLiteral(" (адреса %1)").arg(AddressList(s.found));
    if (!s.refused.isEmpty())
      line += QStringLiteral(", ответили исключением %1 (адреса %2)")
                  .arg(s.refused.size())
                  .arg(AddressList(s.refused));
    // One valid frame shows that speed and parity fit, so garbled answers lead to the verdict only
    // when valid is 0. Garbled answers from 5 and 9 alone print it; a device found at 7 suppresses
    // it.
    if (!s.garbled.isEmpty() && s.valid == 0)
      line += QStringLiteral("; %1 (адреса %2)").arg(kNoFramesVerdict, AddressList(s.garbled));
    lines << line;
  }
  return lines;
}
