#include "Server.h"

#include <QThread>
#include <utility>

#include "LinkStream.h"
#include "ServerLog.h"

namespace quornasrv {

Server::Server(const ServerOptions &options) : options_(options) {
  linger_.setParent(this);
  linger_.setSingleShot(true);
  connect(&linger_, &QTimer::timeout, this, [this] {
    if (active_ == 0) Q_EMIT idle();
  });
  // The linger timer goes with it, as a child.
  moveToThread(lines_.thread());
}

Server::~Server() {
  QThread *here = QThread::currentThread();
  lines_.call([this, here] {
    // Connections go before the lines they hold, and the timer stops on its own thread.
    const auto conns = findChildren<Connection *>(Qt::FindDirectChildrenOnly);
    qDeleteAll(conns);
    linger_.stop();
    if (thread() != here) moveToThread(here);
  });
  linger_.setParent(nullptr);
}

void Server::begin() {
  lines_.post([this] {
    if (options_.embedding && active_ == 0) linger_.start(options_.lingerMs);
  });
}

int Server::connectionCount() {
  int n = 0;
  lines_.call([&] { n = active_; });
  return n;
}

void Server::adopt(platform::ole::LinkStream *stream) {
  stream->setParent(nullptr);
  if (stream->thread() != thread()) stream->moveToThread(thread());
  // Queued after the streams handed over before it, so connectionCount() sees them.
  lines_.post([this, stream] { serve(stream); });
}

void Server::serve(platform::ole::LinkStream *stream) {
  std::unique_ptr<platform::ole::LinkStream> owned(stream);
  auto *c = new Connection(std::move(owned), lines_, options_.limits, this);
  ++active_;
  linger_.stop();
  connect(c, &Connection::finished, this, [this, c] { onFinished(c); });
  if (active_ > options_.maxConnections) {
    // Clients that hold nothing make way: first those that have not said hello, the one connected longest,
    // then idle ones, the one quiet longest (it reconnects when it needs us).
    Connection *oldest = nullptr;
    const auto rank = [](const Connection *x) { return std::make_pair(x->awaitingHello(), x->quietMs()); };
    const auto conns = findChildren<Connection *>(Qt::FindDirectChildrenOnly);
    for (Connection *other : conns) {
      if (other == c || !(other->awaitingHello() || other->idle())) continue;
      if (!oldest || rank(other) > rank(oldest)) oldest = other;
    }
    if (oldest) {
      qCDebug(lcServer) << "connection limit:"
                        << (oldest->awaitingHello() ? "a client before its hello" : "an idle client")
                        << "makes way";
      oldest->letGo(QStringLiteral("making way for a new client"));
      return;
    }
    qCDebug(lcServer) << "refusing a connection: already" << options_.maxConnections;
    c->refuse(QStringLiteral("Слишком много подключений к серверу ModBus (%1)").arg(options_.maxConnections));
  }
}

void Server::onFinished(Connection *c) {
  --active_;
  c->deleteLater();
  if (active_ == 0) begin();
}

}  // namespace quornasrv
