/*
 * Turns search result rows into separated text for the clipboard and for a CSV file. Each row
 * becomes a list of fields, quoted where needed and joined; the header takes the same path, so
 * both follow the same quoting. The whole file is built from the same header and record functions
 * that a streaming writer calls, so both ways give the same bytes.
 */
#include "ResultExport.h"

#include <QSaveFile>
#include <iterator>

namespace {

QStringList Fields(const ResultRow &r) {
  const std::optional<int> exception = ModbusException(r.code);
  // Only position ties a value to its heading, so this order must match ResultColumns(). The time
  // is written as local time without an offset.
  return {r.port,
          QString::number(r.address),
          r.speed,
          r.text,
          QString::number(r.code),
          r.code == 0 ? QStringLiteral("да") : QStringLiteral("нет"),
          r.time.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")),
          exception ? QString::number(*exception) : QString()};
}

// A field with the separator, a quote or a line break goes in quotes, its quotes doubled.
QString Quoted(const QString &field, QChar separator) {
  const bool needs = field.contains(separator) || field.contains(QLatin1Char('"')) ||
                     field.contains(QLatin1Char('\n')) || field.contains(QLatin1Char('\r'));
  if (!needs) return field;
  QString out = field;
  // Inner quotes are doubled before the outer pair is added, or that pair would be doubled too:
  // a"b becomes "a""b".
  out.replace(QLatin1Char('"'), QStringLiteral("\"\""));
  return QLatin1Char('"') + out + QLatin1Char('"');
}

QString Record(const QStringList &fields, QChar separator) {
  QStringList quoted;
  quoted.reserve(fields.size());
  for (const QString &f : fields) quoted << Quoted(f, separator);
  return quoted.join(separator);
}

QString Records(const QList<ResultRow> &rows, QChar separator, const QString &lineEnd) {
  QString out = Record(ResultColumns(), separator) + lineEnd;
  for (const ResultRow &r : rows) out += Record(Fields(r), separator) + lineEnd;
  return out;
}

constexpr QChar kCsvSeparator = u';';
const QString kCsvLineEnd = QStringLiteral("\r\n");

}  // namespace

std::optional<int> ModbusException(int code) {
  static constexpr int kExceptions[] = {1, 3, 4, 5, 6, 7, 8, 2};
  constexpr int kFirst = 4;
  // Code 4 reads index 0 and gives exception 1, code 11 reads index 7 and gives 2; 3 and 12 fall
  // outside the table.
  if (code < kFirst || code >= kFirst + int(std::size(kExceptions))) return std::nullopt;
  return kExceptions[code - kFirst];
}

QStringList ResultColumns() {
  return {QStringLiteral("Порт"),     QStringLiteral("Адрес"),
          QStringLiteral("Скорость"), QStringLiteral("Имя прибора или результат"),
          QStringLiteral("Код"),      QStringLiteral("Найден"),
          QStringLiteral("Время"),    QStringLiteral("Исключение Modbus")};
}

QString ResultsTsv(const QList<ResultRow> &rows) {
  return Records(rows, QLatin1Char('\t'), QStringLiteral("\n"));
}

QByteArray ResultsCsv(const QList<ResultRow> &rows) {
  QByteArray out = ResultsCsvHeader();
  for (const ResultRow &r : rows) out += ResultCsvRecord(r);
  return out;
}

QByteArray ResultsCsvHeader() {
  return QByteArray("\xEF\xBB\xBF") + (Record(ResultColumns(), kCsvSeparator) + kCsvLineEnd).toUtf8();
}

QByteArray ResultCsvRecord(const ResultRow &row) {
  return (Record(Fields(row), kCsvSeparator) + kCsvLineEnd).toUtf8();
}

QString WriteResultsFile(const QString &path, const QList<ResultRow> &rows) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return file.errorString();
  const QByteArray data = ResultsCsv(rows);
  if (file.write(data) != data.size()) {
    const QString reason = file.errorString();
    file.cancelWriting();
    return reason;
  }
  // A full write() is not yet success: buffered data may still fail to reach the disk, and path is
  // replaced only here.
  if (!file.commit()) return file.errorString();
  return {};
}
