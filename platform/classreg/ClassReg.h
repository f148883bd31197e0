#pragma once

// The Modbus server's class registration: <data dir>/Quorna/classes/{CLSID}.ini
//   [Server]
//   Version=1.3
//   LocalServer=/absolute/path/to/quornasrv
//   Port=<TCP port for remote clients>

#include <QString>
#include <QUuid>
#include <optional>

namespace platform::classreg {

struct Registration {
  QString version;      // "major.minor" as written; empty when the key is missing
  QString localServer;  // absolute path of the server program
  int port = 0;         // TCP port for remote clients, 0 when not given
  QString file;         // the file it was read from
};

inline constexpr int kDefaultPort = 50502;

// The registration file name of a class: "{C27BF2DD-...}.ini".
QString FileNameOf(const QUuid &clsid);
// The user's registration file ($XDG_DATA_HOME/Quorna/classes/...), whether it exists or not.
QString UserFile(const QUuid &clsid);
// Finds the registration ($XDG_DATA_HOME first, then $XDG_DATA_DIRS); nullopt when there is none.
// std::runtime_error (UTF-8 text with the file and the reason) when one is there but cannot be read.
std::optional<Registration> Find(const QUuid &clsid);
// Writes the user's registration; false with *error when the file cannot be written.
bool WriteUser(const QUuid &clsid, const Registration &reg, QString *error);
// Removes the user's registration; true also when there was none.
bool RemoveUser(const QUuid &clsid, QString *error);

}  // namespace platform::classreg
