#pragma once

// The command line of quornasrv.

#include <QString>
#include <QStringList>
#include <optional>

namespace quornasrv {

struct Options {
  enum class Action { Serve, Register, Unregister, NewKey, Help, Version };
  Action action = Action::Serve;
  bool embedding = false;
  bool verbose = false;
  QString socketPath;  // empty: the user's default socket
  int port = 0;        // for --register; 0: the default
  QString listen;      // ADDR:PORT for clients on other machines; empty: local clients only
  bool force = false;  // --new-key replaces an existing key
  QString keyPath;     // the key file for --listen and --new-key; empty: the user's default
  // A client with no open channel and no request that says nothing for this long is let go.
  int idleTimeoutSec = 120;
};

// Parses the arguments after the program name; nullopt with *error for a line that makes no sense.
std::optional<Options> ParseOptions(const QStringList &arguments, QString *error);
QString HelpText();
// "quornasrv <program version> (Modbus server <contract version>)".
QString VersionText();

// Writes the user's registration of this server (version, program path, TCP port).
bool RegisterServer(const QString &program, int port, QString *error);
bool UnregisterServer(QString *error);

// Runs the program: the action, or serving until stopped (or, embedded, until idle). Returns the exit status.
int Run(const QStringList &arguments);

}  // namespace quornasrv
