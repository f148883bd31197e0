/*
 * Runs the server program from its arguments to its exit code. One-shot actions such as help,
 * registration and key creation return before any serving is set up. To serve, it connects an
 * optional remote endpoint and the local endpoint to one Server, both handing over connections
 * through newStream, and then enters the event loop. The loop ends on a stop signal, on a local
 * endpoint that cannot serve, or after an idle server has drained.
 */
#include <QCoreApplication>
#include <QTextStream>
#include <memory>

#include "ClassReg.h"
#include "LocalEndpoint.h"
#include "Options.h"
#include "PreSharedKey.h"
#include "QuornaSrv_TLB.h"
#include "RemoteEndpoint.h"
#include "Server.h"
#include "ServerLog.h"
#include "StopSignals.h"

namespace quornasrv {

namespace {

// How long an embedded server that has gone idle still takes connections already on their way
// before it leaves.
constexpr int kDrainMs = 100;

}  // namespace

// Returns 2 for arguments that cannot be understood, including a bad listen address, and 1 for an
// action or start that failed.
int Run(const QStringList &arguments) {
  QTextStream out(stdout);
  QTextStream err(stderr);
  QString error;
  const auto options = ParseOptions(arguments, &error);
  if (!options) {
    err << "quornasrv: " << error << "\nTry quornasrv --help." << Qt::endl;
    return 2;
  }
  switch (options->action) {
    case Options::Action::Help:
      out << HelpText();
      return 0;
    case Options::Action::Version:
      out << VersionText() << Qt::endl;
      return 0;
    case Options::Action::Register:
      if (!RegisterServer(QCoreApplication::applicationFilePath(), options->port, &error)) {
        err << "quornasrv: " << error << Qt::endl;
        return 1;
      }
      out << "registered in " << platform::classreg::UserFile(QuornaSrv_TLB::CLASS_MBComMaster) << Qt::endl;
      return 0;
    case Options::Action::Unregister:
      if (!UnregisterServer(&error)) {
        err << "quornasrv: " << error << Qt::endl;
        return 1;
      }
      return 0;
    case Options::Action::NewKey: {
      const QString path = options->keyPath.isEmpty() ? platform::ole::DefaultKeyPath() : options->keyPath;
      if (!platform::ole::CreateKeyFile(path, options->force, &error)) {
        err << "quornasrv: " << error << Qt::endl;
        return 1;
      }
      out << "created the key file " << path
          << " (mode 0600); copy it to the same place on each client machine" << Qt::endl;
      return 0;
    }
    case Options::Action::Serve:
      break;
  }

  std::optional<ListenAddress> listenAt;
  if (!options->listen.isEmpty()) {
    listenAt = ParseListenAddress(options->listen, &error);
    if (!listenAt) {
      err << "quornasrv: " << error << Qt::endl;
      return 2;
    }
  }

  if (options->verbose) EnableVerboseLogging();
  // Comes before the server and the endpoints, so that threads started by them inherit the blocked
  // signals.
  platform::StopSignals stopSignals;
  stopSignals.watch([] {
    qCDebug(lcServer) << "stopped by a signal";
    QCoreApplication::exit(0);
  });
  ServerOptions so;
  so.embedding = options->embedding;
  // The option is in seconds, the limit in milliseconds: 30 becomes 30000.
  so.limits.idleTimeoutMs = options->idleTimeoutSec * 1000;
  Server server(so);
  std::unique_ptr<RemoteEndpoint> remote;
  if (listenAt) {
    // The key is checked and the address bound before anything is served, so a mistake stops the start.
    const QString keyPath = options->keyPath.isEmpty() ? platform::ole::DefaultKeyPath() : options->keyPath;
    bool missing = false;
    auto key = platform::ole::LoadKey(keyPath, &error, &missing);
    if (!key) {
      err << "quornasrv: will not listen for other machines: " << error;
      // The hint appears only when the key is reported missing; for other errors, the reason from
      // LoadKey stands alone.
      if (missing) err << " (create one with quornasrv --new-key)";
      err << Qt::endl;
      return 1;
    }
    remote = std::make_unique<RemoteEndpoint>(std::move(*key), RemoteLimits{});
    if (!remote->start(*listenAt, &error)) {
      err << "quornasrv: " << error << Qt::endl;
      return 1;
    }
    // Direct: the stream is moved from the thread it lives on.
    QObject::connect(remote.get(), &RemoteEndpoint::newStream, &server, &Server::adopt, Qt::DirectConnection);
    out << "listening on " << remote->boundAddress() << " for other machines (TLS, pre-shared key)"
        << Qt::endl;
  }
  const bool isDefault = options->socketPath.isEmpty();
  LocalEndpoint endpoint(isDefault ? LocalEndpoint::defaultSocketPath() : options->socketPath, isDefault);
  QObject::connect(&endpoint, &LocalEndpoint::newStream, &server, &Server::adopt, Qt::DirectConnection);
  // The server lives on the lines' thread; what follows runs on this one, beside the endpoint.
  QObject::connect(&endpoint, &LocalEndpoint::settled, &endpoint,
                   [&](LocalEndpoint::Outcome outcome, const QString &message) {
                     // The server begins only once the local endpoint listens. A name held by
                     // another server is not fatal if a remote endpoint is up, whereas Failed ends
                     // the program even then.
                     switch (outcome) {
                       case LocalEndpoint::Outcome::Listening:
                         server.begin();
                         return;
                       case LocalEndpoint::Outcome::OtherServer:
                         err << "quornasrv: " << message << Qt::endl;
                         if (remote) {
                           // The machine's local clients have their server; this one serves the others.
                           err << "quornasrv: serving other machines only" << Qt::endl;
                           return;
                         }
                         // Started on demand, the job is done: a server serves.
                         QCoreApplication::exit(options->embedding ? 0 : 1);
                         return;
                       case LocalEndpoint::Outcome::Failed:
                         err << "quornasrv: " << message << Qt::endl;
                         QCoreApplication::exit(1);
                         return;
                     }
                   });
  QTimer drain;
  drain.setSingleShot(true);
  // Leaving takes two steps: the endpoint is unpublished first so that new clients stop finding
  // it, then the loop runs on for kDrainMs to let connections already under way arrive.
  QObject::connect(&server, &Server::idle, &endpoint, [&] {
    qCDebug(lcServer) << "no clients: leaving";
    endpoint.unpublish();
    drain.start(kDrainMs);
  });
  QObject::connect(&drain, &QTimer::timeout, &endpoint, [&] {
    // Counted again after the wait. At zero the program leaves; with a client that slipped in it
    // stays, and must republish the endpoint it withdrew, or later clients could not find it.
    if (server.connectionCount() == 0) {
      QCoreApplication::exit(0);
      return;
    }
    // A client came in the last moment: stay and be found again.
    QString e;
    if (!endpoint.republish(&e)) {
      err << "quornasrv: " << e << Qt::endl;
      QCoreApplication::exit(1);
    }
  });
  // Started after the handlers are connected, so that neither an outcome nor an early stream is
  // missed.
  endpoint.start();
  // The exit code is the one given to QCoreApplication::exit in the handlers above: 0 after a
  // signal or an idle drain, 1 after a failure.
  return QCoreApplication::exec();
}

}  // namespace quornasrv
