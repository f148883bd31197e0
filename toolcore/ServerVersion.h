#pragma once

#include <QString>

// Whether the installed Modbus server can be used: its registration must announce version 1.3 or later.
enum class ServerVersionResult { Usable, NotInstalled, Unreadable, TooOld };

struct ServerVersionCheck {
  ServerVersionResult result = ServerVersionResult::NotInstalled;
  QString message;  // what the user is shown; empty when usable
};

// Judges a version text "major.minor[.more]": the major number is the text before the first '.', the
// minor one the text after it up to a further '.' or the end. Empty text means no server.
ServerVersionCheck CheckServerVersion(const QString &version);

// The version text of the Modbus server's registration; empty when it is not registered.
QString RegisteredServerVersion();
