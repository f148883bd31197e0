#include "Options.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTextStream>

#include "ClassReg.h"
#include "QuornaSrv_TLB.h"

namespace quornasrv {

std::optional<Options> ParseOptions(const QStringList &arguments, QString *error) {
  Options o;
  bool actionGiven = false;
  const auto setAction = [&](Options::Action a, const QString &name) {
    if (actionGiven && o.action != a) {
      *error = QStringLiteral("%1 cannot be combined with another action").arg(name);
      return false;
    }
    actionGiven = true;
    o.action = a;
    return true;
  };
  bool portGiven = false;
  for (int i = 0; i < arguments.size(); ++i) {
    const QString &a = arguments.at(i);
    const auto value = [&](QString *out) {
      if (i + 1 >= arguments.size()) {
        *error = QStringLiteral("%1 needs a value").arg(a);
        return false;
      }
      *out = arguments.at(++i);
      return true;
    };
    if (a == QLatin1String("--embedding")) {
      o.embedding = true;
    } else if (a == QLatin1String("--verbose")) {
      o.verbose = true;
    } else if (a == QLatin1String("--socket")) {
      if (!value(&o.socketPath)) return std::nullopt;
      if (o.socketPath.isEmpty()) {
        *error = QStringLiteral("--socket needs a path");
        return std::nullopt;
      }
      o.socketPath = QFileInfo(o.socketPath).absoluteFilePath();
    } else if (a == QLatin1String("--register")) {
      if (!setAction(Options::Action::Register, a)) return std::nullopt;
    } else if (a == QLatin1String("--unregister")) {
      if (!setAction(Options::Action::Unregister, a)) return std::nullopt;
    } else if (a == QLatin1String("--port")) {
      QString text;
      if (!value(&text)) return std::nullopt;
      bool ok = false;
      o.port = text.toInt(&ok);
      if (!ok || o.port < 1 || o.port > 65535) {
        *error = QStringLiteral("--port needs a TCP port from 1 to 65535, not \"%1\"").arg(text);
        return std::nullopt;
      }
      portGiven = true;
    } else if (a == QLatin1String("--listen")) {
      if (!value(&o.listen)) return std::nullopt;
      if (o.listen.isEmpty()) {
        *error = QStringLiteral("--listen needs ADDR:PORT");
        return std::nullopt;
      }
    } else if (a == QLatin1String("--idle-timeout")) {
      QString text;
      if (!value(&text)) return std::nullopt;
      bool ok = false;
      o.idleTimeoutSec = text.toInt(&ok);
      if (!ok || o.idleTimeoutSec < 1 || o.idleTimeoutSec > 86400) {
        *error = QStringLiteral("--idle-timeout needs seconds from 1 to 86400, not \"%1\"").arg(text);
        return std::nullopt;
      }
    } else if (a == QLatin1String("--new-key")) {
      if (!setAction(Options::Action::NewKey, a)) return std::nullopt;
    } else if (a == QLatin1String("--key")) {
      if (!value(&o.keyPath)) return std::nullopt;
      if (o.keyPath.isEmpty()) {
        *error = QStringLiteral("--key needs a file");
        return std::nullopt;
      }
      o.keyPath = QFileInfo(o.keyPath).absoluteFilePath();
    } else if (a == QLatin1String("--version")) {
      if (!setAction(Options::Action::Version, a)) return std::nullopt;
    } else if (a == QLatin1String("--force")) {
      o.force = true;
    } else if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
      if (!setAction(Options::Action::Help, a)) return std::nullopt;
    } else {
      *error = QStringLiteral("unknown argument \"%1\" (see --help)").arg(a);
      return std::nullopt;
    }
  }
  if (portGiven && o.action != Options::Action::Register) {
    *error = QStringLiteral("--port goes with --register");
    return std::nullopt;
  }
  if (o.force && o.action != Options::Action::NewKey) {
    *error = QStringLiteral("--force goes with --new-key");
    return std::nullopt;
  }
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

QString VersionText() {
  using namespace QuornaSrv_TLB;
  return QStringLiteral("quornasrv %1 (Modbus server %2.%3)")
      .arg(QStringLiteral(LINTARO_VERSION))
      .arg(kServerMajorVersion)
      .arg(kServerMinorVersion);
}

bool RegisterServer(const QString &program, int port, QString *error) {
  using namespace QuornaSrv_TLB;
  platform::classreg::Registration reg;
  reg.version = QStringLiteral("%1.%2").arg(kServerMajorVersion).arg(kServerMinorVersion);
  reg.localServer = QFileInfo(program).absoluteFilePath();
  reg.port = port > 0 ? port : platform::classreg::kDefaultPort;
  return platform::classreg::WriteUser(CLASS_MBComMaster, reg, error);
}

bool UnregisterServer(QString *error) {
  return platform::classreg::RemoveUser(QuornaSrv_TLB::CLASS_MBComMaster, error);
}

}  // namespace quornasrv
