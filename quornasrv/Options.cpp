/*
 * Turns the command line into one checked Options value, supplies the help and version texts, and
 * writes or removes the user's registration of the server. ParseOptions lets Qt split the
 * arguments, settles which action was asked for, reads the values, and last tests the combinations
 * that depend on both. The first problem found ends the parse with a message in *error, so a
 * caller gets a consistent set of options or none. Parsing touches no file; registration is a
 * separate step that takes the program path and port as plain arguments.
 */
#include "Options.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QTextStream>
#include <utility>

#include "ClassReg.h"
#include "QuornaSrv_TLB.h"

namespace quornasrv {

std::optional<Options> ParseOptions(const QStringList &arguments, QString *error) {
  // An option with a value name takes an argument, one without is a plain switch. The descriptions
  // stay empty because HelpText is written by hand, so a new option has to be added there too.
  const auto option = [](const char *name, const char *valueName = nullptr) {
    return QCommandLineOption(QString::fromLatin1(name), QString(),
                              valueName ? QString::fromLatin1(valueName) : QString());
  };
  const QCommandLineOption embedding = option("embedding"), verbose = option("verbose"),
                           socket = option("socket", "PATH"), registerIt = option("register"),
                           unregister = option("unregister"), port = option("port", "N"),
                           listen = option("listen", "ADDR:PORT"), idleTimeout = option("idle-timeout", "S"),
                           newKey = option("new-key"), key = option("key", "FILE"),
                           version = option("version"), force = option("force"),
                           help({QStringLiteral("h"), QStringLiteral("help")}, QString());
  QCommandLineParser parser;
  parser.addOptions({embedding, verbose, socket, registerIt, unregister, port, listen, idleTimeout, newKey,
                     key, version, force, help});
  // The parser skips the program's name.
  if (!parser.parse(QStringList{QStringLiteral("quornasrv")} + arguments)) {
    *error = parser.errorText();
    return std::nullopt;
  }
  if (!parser.positionalArguments().isEmpty()) {
    *error =
        QStringLiteral("unknown argument \"%1\" (see --help)").arg(parser.positionalArguments().constFirst());
    return std::nullopt;
  }

  Options o;
  // The actions in the order given, so that the one that clashes is named.
  const std::pair<const QCommandLineOption *, Options::Action> actions[] = {
      {&registerIt, Options::Action::Register},
      {&unregister, Options::Action::Unregister},
      {&newKey, Options::Action::NewKey},
      {&version, Options::Action::Version},
      {&help, Options::Action::Help}};
  bool actionGiven = false;
  // optionNames gives the options as typed, in order and with repeats. For "--register
  // --unregister" the second name finds the action already set and is the one reported, while "-h
  // --help" passes because both mean Help.
  for (const QString &name : parser.optionNames()) {
    for (const auto &[which, action] : actions) {
      if (!which->names().contains(name)) continue;
      if (actionGiven && o.action != action) {
        *error = QStringLiteral("%1%2 cannot be combined with another action")
                     .arg(name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--"), name);
        return std::nullopt;
      }
      actionGiven = true;
      o.action = action;
    }
  }
  o.embedding = parser.isSet(embedding);
  o.verbose = parser.isSet(verbose);
  o.force = parser.isSet(force);
  // Here and below a repeated option counts with its last value, as QCommandLineParser::value
  // returns that one.
  if (parser.isSet(socket)) {
    // An empty path has to be refused, since an empty socketPath stands for the default socket.
    if (parser.value(socket).isEmpty()) {
      *error = QStringLiteral("--socket needs a path");
      return std::nullopt;
    }
    // A relative path is fixed against the current directory now, so a later change of directory
    // does not move it.
    o.socketPath = QFileInfo(parser.value(socket)).absoluteFilePath();
  }
  if (parser.isSet(port)) {
    const QString text = parser.value(port);
    bool ok = false;
    o.port = text.toInt(&ok);
    // toInt gives 0 for text that is no number, hence the test of ok. An explicit 0 is refused as
    // well, which keeps 0 free to mean that no port was given.
    if (!ok || o.port < 1 || o.port > 65535) {
      *error = QStringLiteral("--port needs a TCP port from 1 to 65535, not \"%1\"").arg(text);
      return std::nullopt;
    }
    // The range is tested before the combination: "--port 70000" without --register is reported
    // for its number.
    if (o.action != Options::Action::Register) {
      *error = QStringLiteral("--port goes with --register");
      return std::nullopt;
    }
  }
  if (parser.isSet(listen)) {
    // The text is kept as given and tested for emptiness alone; ParseListenAddress is what takes
    // an address apart.
    o.listen = parser.value(listen);
    if (o.listen.isEmpty()) {
      *error = QStringLiteral("--listen needs ADDR:PORT");
      return std::nullopt;
    }
  }
  if (parser.isSet(idleTimeout)) {
    const QString text = parser.value(idleTimeout);
    bool ok = false;
    o.idleTimeoutSec = text.toInt(&ok);
    // The upper bound is one day. Without the option the default in Options stays.
    if (!ok || o.idleTimeoutSec < 1 || o.idleTimeoutSec > 86400) {
      *error = QStringLiteral("--idle-timeout needs seconds from 1 to 86400, not \"%1\"").arg(text);
      return std::nullopt;
    }
  }
  if (parser.isSet(key)) {
    if (parser.value(key).isEmpty()) {
      *error = QStringLiteral("--key needs a file");
      return std::nullopt;
    }
    o.keyPath = QFileInfo(parser.value(key)).absoluteFilePath();
  }
  // From here on the order of the arguments no longer matters, because the action and all values
  // are known: "--force --new-key" is as good as the reverse.
  if (o.force && o.action != Options::Action::NewKey) {
    *error = QStringLiteral("--force goes with --new-key");
    return std::nullopt;
  }
  // A key with --listen passes here whatever the action is; "--register --key F --listen A:1" is
  // then turned down by the next test, for its --listen.
  if (!o.keyPath.isEmpty() && o.action != Options::Action::NewKey && o.listen.isEmpty()) {
    *error = QStringLiteral("--key goes with --listen or --new-key");
    return std::nullopt;
  }
  if (!o.listen.isEmpty() && o.action != Options::Action::Serve) {
    *error = QStringLiteral("--listen goes with serving, not with another action");
    return std::nullopt;
  }
  if (!o.listen.isEmpty() && o.embedding) {
    // A server for other machines stays until it is stopped; an embedded one leaves when idle.
    *error = QStringLiteral("--listen cannot be combined with --embedding");
    return std::nullopt;
  }
  return o;
}

QString HelpText() {
  return QStringLiteral(
      "Usage: quornasrv [--embedding] [--socket PATH] [--idle-timeout S] [--verbose]\n"
      "       quornasrv --listen ADDR:PORT [--key FILE] [--socket PATH] [--idle-timeout S] [--verbose]\n"
      "       quornasrv --new-key [--key FILE] [--force]\n"
      "       quornasrv --register [--port N]\n"
      "       quornasrv --unregister\n"
      "       quornasrv --help | --version\n"
      "\n"
      "Serves the Modbus master object to local clients on a Unix socket and, with --listen, to\n"
      "clients on other machines over TLS, authenticated by the key in ~/.config/Quorna/quornasrv.key.\n"
      "\n"
      "  --embedding    started by a client: exit a few seconds after the last client leaves\n"
      "  --socket PATH  listen on PATH instead of $XDG_RUNTIME_DIR/quorna/quornasrv.sock\n"
      "  --listen ADDR:PORT  also serve other machines on that address (0.0.0.0:50502, [::]:50502);\n"
      "                 needs the key file, private to its owner (mode 0600)\n"
      "  --key FILE     the key file instead of ~/.config/Quorna/quornasrv.key\n"
      "  --new-key      create the key file (copy it to the same place on each client machine)\n"
      "  --force        with --new-key: replace an existing key\n"
      "  --idle-timeout S  let a client go after S seconds (default 120) without an open channel,\n"
      "                 a request or a call; it reconnects when it needs the server again\n"
      "  --verbose      log frames and connections to standard error\n"
      "  --register     write the user's registration of this program\n"
      "  --port N       the TCP port the registration names for remote clients\n"
      "  --unregister   remove the user's registration\n"
      "  --help         show this text\n"
      "  --version      show the program's version and the server contract it implements\n"
      "\n"
      "Exit status: 0 done, 1 failed, 2 bad command line.\n");
}

// LINTARO_VERSION has to be a string literal, because QStringLiteral works on literals at compile
// time.
QString VersionText() {
  using namespace QuornaSrv_TLB;
  return QStringLiteral("quornasrv %1 (Modbus server %2.%3)")
      .arg(QStringLiteral(LINTARO_VERSION))
      .arg(kServerMajorVersion)
      .arg(kServerMinorVersion);
}

// Returns what WriteUser returns, with *error passed through to it. The path is made absolute
// because the registration is read later, from other directories.
bool RegisterServer(const QString &program, int port, QString *error) {
  using namespace QuornaSrv_TLB;
  platform::classreg::Registration reg;
  reg.version = QStringLiteral("%1.%2").arg(kServerMajorVersion).arg(kServerMinorVersion);
  reg.localServer = QFileInfo(program).absoluteFilePath();
  // Zero or a negative port means none was chosen and registers the default one.
  reg.port = port > 0 ? port : platform::classreg::kDefaultPort;
  return platform::classreg::WriteUser(CLASS_MBComMaster, reg, error);
}

// Removes by the same class identifier that RegisterServer writes under, so the two have to stay
// in step.
bool UnregisterServer(QString *error) {
  return platform::classreg::RemoveUser(QuornaSrv_TLB::CLASS_MBComMaster, error);
}

}  // namespace quornasrv
