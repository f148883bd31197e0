#include "RemoteEndpoint.h"

#include <unistd.h>
#include <QPointer>
#include <QSslPreSharedKeyAuthenticator>
#include <QSslSocket>
#include <QTimer>
#include <algorithm>

#include "HostPort.h"
#include "ServerLog.h"
#include "TlsSocket.h"

namespace quornasrv {

namespace {

QString Usage() {
  return QStringLiteral(
      "give an IP address and a port, such as 0.0.0.0:50502, 127.0.0.1:50502 or [::]:50502");
}

}  // namespace

std::optional<ListenAddress> ParseListenAddress(const QString &text, QString *error) {
  const QString t = text.trimmed();
  QString why;
  const auto parts = platform::ole::SplitHostPort(t, &why);
  if (!parts || !parts->hasPort) {
    *error = QStringLiteral("\"%1\" is not an address to listen on: %2").arg(text, Usage());
    return std::nullopt;
  }
  const QString &host = parts->host;
  const QString &port = parts->port;
  ListenAddress a;
  const bool bracketed = parts->bracketed;
  if (!a.address.setAddress(host) ||
      a.address.protocol() != (bracketed ? QAbstractSocket::IPv6Protocol : QAbstractSocket::IPv4Protocol)) {
    *error = QStringLiteral("\"%1\" is not an IP address (names are not looked up): %2").arg(host, Usage());
    return std::nullopt;
  }
  const auto n = platform::ole::PortNumber(port, true);
  if (!n) {
    *error = QStringLiteral("\"%1\" is not a TCP port (0 to 65535; 0 picks a free one)").arg(port);
    return std::nullopt;
  }
  a.port = *n;
  return a;
}

TlsChannel::TlsChannel(QSslSocket *socket, int closeTimeoutMs, QObject *parent)
    : Channel(parent), socket_(socket), closeTimeoutMs_(closeTimeoutMs) {
  socket_->setParent(this);
  // A client machine that vanished is let go by TCP once it stops acknowledging.
  socket_->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
  peer_ = QStringLiteral("tcp:") +
          platform::ole::HostPortText(socket_->peerAddress().toString(), socket_->peerPort());
  connect(socket_, &QSslSocket::readyRead, this, &Channel::readyRead);
  connect(socket_, &QSslSocket::disconnected, this, &TlsChannel::finish);
  connect(socket_, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
    // A broken record or a peer gone: either way the stream is over. The socket is still inside its
    // own handling here, so it is ended from the event loop.
    finish();
    QMetaObject::invokeMethod(
        this, [this] { socket_->abort(); }, Qt::QueuedConnection);
  });
  if (socket_->state() != QAbstractSocket::ConnectedState) finish();
}

TlsChannel::~TlsChannel() {
  socket_->disconnect(this);
  socket_->abort();
}

QByteArray TlsChannel::readAll() {
  return socket_->readAll();
}

bool TlsChannel::write(const QByteArray &bytes) {
  if (closed_ || closing_ || socket_->state() != QAbstractSocket::ConnectedState) return false;
  return socket_->write(bytes) == bytes.size();
}

qint64 TlsChannel::pendingBytes() const {
  return socket_->bytesToWrite() + socket_->encryptedBytesToWrite();
}

void TlsChannel::close() {
  if (closing_ || closed_) return;
  closing_ = true;
  // Often called while the socket hands over what it read; it is closed once that is over.
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (closed_) return;
        socket_->disconnectFromHost();
        if (socket_->state() == QAbstractSocket::UnconnectedState) {
          finish();
          return;
        }
        // A peer that reads nothing would keep the rest unsent for ever.
        QTimer::singleShot(closeTimeoutMs_, this, [this] {
          if (closed_) return;
          socket_->abort();
          finish();
        });
      },
      Qt::QueuedConnection);
}

QString TlsChannel::peer() const {
  return peer_;
}

void TlsChannel::finish() {
  if (closed_) return;
  closed_ = true;
  // Never from inside the caller's own handling of this stream.
  QMetaObject::invokeMethod(this, &Channel::closed, Qt::QueuedConnection);
}

RemoteEndpoint::RemoteEndpoint(platform::ole::PreSharedKey key, const RemoteLimits &limits, QObject *parent)
    : QTcpServer(parent), key_(std::move(key)), limits_(limits) {}

RemoteEndpoint::~RemoteEndpoint() {
  close();
  // Sockets still in their handshake go with us (they are our children); nothing of theirs is reported.
  for (auto it = pending_.cbegin(); it != pending_.cend(); ++it) it.key()->disconnect(this);
}

bool RemoteEndpoint::start(const ListenAddress &where, QString *error) {
  if (!listen(where.address, where.port)) {
    *error = QStringLiteral("cannot listen on %1: %2")
                 .arg(platform::ole::HostPortText(where.address.toString(), where.port), errorString());
    return false;
  }
  return true;
}

QString RemoteEndpoint::boundAddress() const {
  return platform::ole::HostPortText(serverAddress().toString(), serverPort());
}

QSslSocket *RemoteEndpoint::makingWay(const QHostAddress &from) const {
  QHash<QHostAddress, int> perAddress;
  for (const Pending &p : pending_) ++perAddress[p.address];
  int most = 0;
  for (const int n : std::as_const(perAddress)) most = std::max(most, n);
  QSslSocket *oldest = nullptr;
  qint64 oldestAge = -1;
  // The oldest of the most crowded addresses.
  for (auto it = pending_.cbegin(); it != pending_.cend(); ++it) {
    if (perAddress.value(it->address) != most) continue;
    const qint64 age = it->age.elapsed();
    if (age > oldestAge) {
      oldest = it.key();
      oldestAge = age;
    }
  }
  if (!oldest) return nullptr;
  if (perAddress.value(from) < most) return oldest;
  return oldestAge >= limits_.minHandshakeAgeMs ? oldest : nullptr;
}

void RemoteEndpoint::incomingConnection(qintptr descriptor) {
  auto *s = new QSslSocket(this);
  if (!s->setSocketDescriptor(descriptor)) {
    qCDebug(lcServer) << "remote connection lost before it was taken:" << s->errorString();
    ::close(int(descriptor));
    delete s;
    return;
  }
  const QHostAddress from = s->peerAddress();
  const QString peer = platform::ole::HostPortText(from.toString(), s->peerPort());
  const bool full = pending_.size() >= limits_.maxUnauthenticated ||
                    authenticated_ + pending_.size() >= limits_.maxConnections;
  if (full) {
    QSslSocket *victim = pending_.isEmpty() ? nullptr : makingWay(from);
    if (!victim) {
      qCDebug(lcServer) << "remote connection from" << peer << "turned away:" << pending_.size()
                        << "in the handshake," << authenticated_ << "authenticated";
      delete s;
      return;
    }
    abandon(victim, QStringLiteral("making way for %1").arg(peer), false);
  }
  Pending entry;
  entry.peer = peer;
  entry.address = from;
  entry.age.start();
  pending_.insert(s, entry);
  qCDebug(lcServer) << "remote connection from" << peer;
  s->setSslConfiguration(platform::ole::PskTlsConfiguration());
  connect(s, &QSslSocket::preSharedKeyAuthenticationRequired, this,
          [this, peer](QSslPreSharedKeyAuthenticator *a) {
            // A peer with another key fails at its Finished message; one that names no client of
            // ours is refused here.
            if (a->identity() != platform::ole::PskIdentity()) {
              qCDebug(lcServer) << "remote peer" << peer << "names an unknown identity";
              return;
            }
            a->setPreSharedKey(key_.bytes());
          });
  connect(s, &QSslSocket::encrypted, this, [this, s] { onEncrypted(s); });
  // The socket is still inside its own handling when it reports; it is let go from the event loop.
  const QPointer<QSslSocket> guard(s);
  connect(s, &QSslSocket::errorOccurred, this, [this, guard](QAbstractSocket::SocketError) {
    const QString why = guard->errorString();
    QMetaObject::invokeMethod(
        this,
        [this, guard, why] {
          if (guard) abandon(guard, why, true);
        },
        Qt::QueuedConnection);
  });
  connect(s, &QSslSocket::disconnected, this, [this, guard] {
    QMetaObject::invokeMethod(
        this,
        [this, guard] {
          if (guard) abandon(guard, QStringLiteral("closed by the peer"), false);
        },
        Qt::QueuedConnection);
  });
  auto *deadline = new QTimer(s);
  deadline->setObjectName(QStringLiteral("handshakeDeadline"));
  deadline->setSingleShot(true);
  connect(deadline, &QTimer::timeout, this,
          [this, s] { abandon(s, QStringLiteral("no handshake in time"), false); });
  deadline->start(limits_.handshakeTimeoutMs);
  s->startServerEncryption();
}

void RemoteEndpoint::abandon(QSslSocket *socket, const QString &why, bool letAlertOut) {
  const auto it = pending_.constFind(socket);
  if (it == pending_.constEnd()) return;
  qCDebug(lcServer) << "remote connection" << it->peer << "refused:" << why;
  pending_.erase(it);
  socket->disconnect(this);
  delete socket->findChild<QTimer *>(QStringLiteral("handshakeDeadline"), Qt::FindDirectChildrenOnly);
  if (letAlertOut && socket->state() == QAbstractSocket::ConnectedState) {
    // The alert that tells the peer why is still to be sent; then the socket goes, or at the deadline.
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(limits_.closeTimeoutMs, socket, [socket] {
      socket->abort();
      socket->deleteLater();
    });
    socket->disconnectFromHost();
    return;
  }
  socket->abort();
  socket->deleteLater();
}

void RemoteEndpoint::onEncrypted(QSslSocket *socket) {
  if (!pending_.contains(socket)) return;
  if (!platform::ole::IsPskSession(*socket)) {
    abandon(socket, QStringLiteral("a session without the pre-shared key"), false);
    return;
  }
  pending_.remove(socket);
  socket->disconnect(this);
  delete socket->findChild<QTimer *>(QStringLiteral("handshakeDeadline"), Qt::FindDirectChildrenOnly);
  auto *channel = new TlsChannel(socket, limits_.closeTimeoutMs);
  ++authenticated_;
  connect(channel, &QObject::destroyed, this, [this] { --authenticated_; });
  qCDebug(lcServer) << "remote connection" << channel->peer() << "authenticated";
  Q_EMIT newChannel(channel);
}

}  // namespace quornasrv
