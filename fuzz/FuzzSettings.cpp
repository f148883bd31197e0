// The settings file reader from bytes: any file reads as values within their limits, and the stored port
// list survives writing it out and reading it back.

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "IniFile.h"
#include "SettingsFile.h"

namespace {
void Require(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
  const TIniFile ini = TIniFile::FromBytes(bytes);
  const StoredSettings s = ReadSettings(ini);
  Require(s.addr.size() <= TIniFile::kMaxValueLength);
  // A section and key named by the input itself.
  const qsizetype cut = bytes.indexOf('\n');
  if (cut > 0) {
    const QString section = QString::fromUtf8(bytes.left(cut / 2));
    const QString key = QString::fromUtf8(bytes.mid(cut / 2, cut - cut / 2));
    Require(ini.ReadString(section, key, QString()).size() <= TIniFile::kMaxValueLength);
    (void)ini.ReadInteger(section, key, 7);
  }
  // The port list: what was read, written again and split, gives the same items (an item ends at a
  // NUL, and a list of one empty item is written as nothing).
  QStringList items = s.comPorts;
  for (QString &item : items)
    item.truncate(item.indexOf(QChar(0)) < 0 ? item.size() : item.indexOf(QChar(0)));
  if (!(items.size() == 1 && items.front().isEmpty()))
    Require(SplitDelimitedText(DelimitedText(items)) == items);
  return 0;
}
