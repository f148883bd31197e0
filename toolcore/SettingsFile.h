#pragma once

// The user's settings file: where it lives, the list format of the stored ports, and the nine values
// the window keeps between runs.

#include <QString>
#include <QStringList>

class TIniFile;

enum class SpecialFolder {
  LocalAppData,  // the user's local application-data folder ($XDG_CONFIG_HOME, else ~/.config)
};

// The current path of a folder of the system; empty when the system cannot give it.
QString GetSpecialFolder(SpecialFolder folder);

// (local application data)/Quorna/(base name)/(base name).ini for an executable's base name (file name
// without folder and extension). Creates the folder with its parents on every call. Empty when there is
// no application-data folder: the settings are then neither read nor written (rather than falling back
// to the root of the file system).
QString SettingsFileName(const QString &executablePath);
// The same for the running executable.
QString SettingsFileName();

// The stored list of ports: items separated by ';', an item with a space, a control character (codes 1
// to 32), a '"' or a ';' between '"' with inner '"' doubled, others bare.
QString DelimitedText(const QStringList &items);
// The inverse, lenient with any text: an item ends at a ';' or, outside quotes, at a character of code
// 1 to 32, and such characters around items are skipped; a quoted item loses its quotes and doubled
// quotes become single; text right after a closing quote starts a new item; an unclosed quote runs to
// the end. A ';' at the very start gives an empty first item, one at the very end a last empty item.
QStringList SplitDelimitedText(const QString &text);

// The values the window keeps, in the order of the file.
struct StoredSettings {
  int linkType = 0;
  int linkParityControl = 0;
  bool stopOnFound = false;
  int retries = 1;
  int delay = 500;
  int minComSpeed = 5;  // 9600
  int maxComSpeed = 6;  // 19200
  QString addr = QStringLiteral("1");
  QStringList comPorts;  // texts of the selected port items
};

inline const QString kSettingsSection = QStringLiteral("Main");

// Reads every value, with its default when the key is absent or not a number. "Addr" takes its default
// only when the key is absent: an empty value stays empty.
StoredSettings ReadSettings(const TIniFile &ini);
// Writes every value in the order of the file, each key as one update of the file. Throws
// platform::Error at the first key that cannot be written; the keys after it stay unwritten.
void WriteSettings(TIniFile &ini, const StoredSettings &settings);
