/*
 * Locates the settings file and carries the window's values to and from it through TIniFile. Most
 * values are stored as single numbers or texts, while the selected ports are packed into one value
 * by DelimitedText and unpacked by SplitDelimitedText. Reading starts from the defaults in
 * StoredSettings, so a file without any keys yields exactly those.
 */
#include "SettingsFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <algorithm>

#include "IniFile.h"

namespace {
constexpr char16_t kDelimiter = u';';
constexpr char16_t kQuote = u'"';

bool IsSeparatorChar(char16_t c) {
  // NUL is left out: the parser below uses it to mean "past the end", which must not count as a
  // blank to skip.
  return c >= 1 && c <= 32;
}

const QString kLinkType = QStringLiteral("LinkType");
const QString kLinkParityControl = QStringLiteral("LinkParityControl");
const QString kStopOnFound = QStringLiteral("StopOnFound");
const QString kRetries = QStringLiteral("Retries");
const QString kDelay = QStringLiteral("Delay");
const QString kMinComSpeed = QStringLiteral("MinComSpeed");
const QString kMaxComSpeed = QStringLiteral("MaxComSpeed");
const QString kAddr = QStringLiteral("Addr");
const QString kComPorts = QStringLiteral("COMPorts");
}  // namespace

QString GetSpecialFolder(SpecialFolder folder) {
  switch (folder) {
    case SpecialFolder::LocalAppData:
      // The generic location has no organization or application name in it; SettingsFileName adds
      // the folders itself.
      return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  }
  return QString();
}

QString SettingsFileName(const QString &executablePath) {
  const QString root = GetSpecialFolder(SpecialFolder::LocalAppData);
  if (root.isEmpty()) return QString();
  // Cuts only the last extension: "app.v2.bin" gives "app.v2".
  const QString base = QFileInfo(executablePath).completeBaseName();
  const QString folder = root + QStringLiteral("/Quorna/") + base;
  // A folder that cannot be made shows up when the file cannot be written.
  QDir().mkpath(folder);
  return folder + u'/' + base + QStringLiteral(".ini");
}

QString SettingsFileName() {
  return SettingsFileName(QCoreApplication::applicationFilePath());
}

QString DelimitedText(const QStringList &items) {
  QString out;
  for (qsizetype i = 0; i < items.size(); ++i) {
    if (i > 0) out += kDelimiter;
    const QString &item = items[i];
    // A virtual port's text contains spaces, so it is stored as "COM13 - VCP" with the quotes. An
    // empty item needs none: "a" followed by an empty item becomes a; and reads back as both.
    const bool quote = std::any_of(item.begin(), item.end(), [](QChar c) {
      return IsSeparatorChar(c.unicode()) || c == kQuote || c == kDelimiter;
    });
    if (!quote) {
      out += item;
      continue;
    }
    out += kQuote;
    for (QChar c : item) {
      if (c == kQuote) out += kQuote;
      out += c;
    }
    out += kQuote;
  }
  return out;
}

QStringList SplitDelimitedText(const QString &value) {
  // The list ends at a NUL character, as the stored text would.
  const qsizetype nul = value.indexOf(QChar(0));
  const QStringView text = QStringView(value).left(nul < 0 ? value.size() : nul);
  const qsizetype n = text.size();
  QStringList items;
  qsizetype p = 0;
  // Gives NUL past the end, so the code can look one character ahead without a bounds test of its
  // own.
  auto at = [&](qsizetype i) -> char16_t { return i < n ? text[i].unicode() : u'\0'; };
  while (p < n && IsSeparatorChar(at(p))) ++p;
  // Blanks have been skipped whenever a round starts, so an item without characters means that p
  // stands on a ';', which the end of the round consumes. Each round therefore moves p forward and
  // the loop ends.
  while (p < n) {
    QString item;
    if (at(p) == kQuote) {
      ++p;
      while (p < n) {
        if (at(p) == kQuote) {
          // A quote followed by anything but another quote closes the item; at the end of the text
          // the NUL from at() closes it too.
          if (at(p + 1) != kQuote) {
            ++p;
            break;
          }
          ++p;  // a doubled quote stands for one
        }
        item += text[p];
        ++p;
      }
    } else {
      const qsizetype start = p;
      while (p < n && !IsSeparatorChar(at(p)) && at(p) != kDelimiter) ++p;
      item = text.mid(start, p - start).toString();
    }
    items.append(item);
    while (p < n && IsSeparatorChar(at(p))) ++p;
    if (at(p) == kDelimiter) {
      // A ';' as the last character leaves nothing for another round, so its empty item is added
      // here. The test is exact: "a;" gives two items, but "a; " gives one.
      if (p + 1 == n) items.append(QString());
      do {
        ++p;
      } while (p < n && IsSeparatorChar(at(p)));
    }
  }
  return items;
}

StoredSettings ReadSettings(const TIniFile &ini) {
  StoredSettings s;
  const QString &m = kSettingsSection;
  // The field still holds its default when it is passed in, so StoredSettings is the one place
  // where defaults are set.
  s.linkType = ini.ReadInteger(m, kLinkType, s.linkType);
  s.linkParityControl = ini.ReadInteger(m, kLinkParityControl, s.linkParityControl);
  s.stopOnFound = ini.ReadBool(m, kStopOnFound, s.stopOnFound);
  s.retries = ini.ReadInteger(m, kRetries, s.retries);
  s.delay = ini.ReadInteger(m, kDelay, s.delay);
  s.minComSpeed = ini.ReadInteger(m, kMinComSpeed, s.minComSpeed);
  s.maxComSpeed = ini.ReadInteger(m, kMaxComSpeed, s.maxComSpeed);
  s.addr = ini.ReadString(m, kAddr, s.addr);
  // The ';' that WriteSettings puts in front comes back as an empty first item: ";COM3" gives ""
  // and "COM3".
  s.comPorts = SplitDelimitedText(ini.ReadString(m, kComPorts, QString()));
  return s;
}

void WriteSettings(TIniFile &ini, const StoredSettings &s) {
  const QString &m = kSettingsSection;
  ini.WriteInteger(m, kLinkType, s.linkType);
  ini.WriteInteger(m, kLinkParityControl, s.linkParityControl);
  ini.WriteBool(m, kStopOnFound, s.stopOnFound);
  ini.WriteInteger(m, kRetries, s.retries);
  ini.WriteInteger(m, kDelay, s.delay);
  ini.WriteInteger(m, kMinComSpeed, s.minComSpeed);
  ini.WriteInteger(m, kMaxComSpeed, s.maxComSpeed);
  ini.WriteString(m, kAddr, s.addr);
  // The leading ';' keeps the value from starting with a quote, which reading would strip.
  ini.WriteString(m, kComPorts, kDelimiter + DelimitedText(s.comPorts));
}
