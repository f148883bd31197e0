/*
 * Two independent helpers without shared state that turn raw device data into text: one trims and
 * shortens a name, the other extracts the text of a variant.
 */
#include "DeviceName.h"

#include <QChar>
#include <QMetaType>

#include "OleTypes.h"

namespace {
// Of the space characters only U+0020 counts, so a no-break space stays.
bool IsBlankOrControl(QChar c) {
  return c.unicode() == u' ' || c.category() == QChar::Other_Control;
}
}  // namespace

QString CutDeviceName(const QString &name) {
  qsizetype begin = 0;
  qsizetype end = name.size();
  while (begin < end && IsBlankOrControl(name[begin])) ++begin;
  while (end > begin && IsBlankOrControl(name[end - 1])) --end;
  const QString trimmed = name.mid(begin, end - begin);

  int dots = 0;
  for (qsizetype i = 0; i < trimmed.size(); ++i) {
    if (trimmed[i] != u'.' || ++dots < 3) continue;
    // Keep two characters after the third dot; a surrogate pair counts as one, so it is never split.
    qsizetype cut = i + 1;
    for (int kept = 0; kept < 2; ++kept) {
      if (cut >= trimmed.size()) return trimmed;
      cut += (trimmed[cut].isHighSurrogate() && cut + 1 < trimmed.size() && trimmed[cut + 1].isLowSurrogate())
                 ? 2
                 : 1;
    }
    return trimmed.left(cut);
  }
  return trimmed;
}

QString ExchangeValueText(const QVariant &value) {
  if (!value.isValid() || value.isNull() || platform::ole::IsErrorVariant(value)) return QString();
  switch (value.typeId()) {
    // Listed explicitly because Qt can convert a QStringList to QString, so canConvert below would
    // let it through.
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash:
      return QString();
    default:
      break;
  }
  if (!value.canConvert<QString>()) return QString();
  return value.toString();
}
