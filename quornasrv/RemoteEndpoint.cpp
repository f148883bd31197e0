#include "RemoteEndpoint.h"

#include <unistd.h>
#include <QSslPreSharedKeyAuthenticator>
#include <QSslSocket>
#include <QTimer>
#include <algorithm>

#include "ServerLog.h"
#include "TlsTransport.h"

namespace quornasrv {

namespace {

QString Usage() {
  return QStringLiteral(
      "give an IP address and a port, such as 0.0.0.0:50502, 127.0.0.1:50502 or [::]:50502");
}

}  // namespace

std::optional<ListenAddress> ParseListenAddress(const QString &text, QString *error) {
  const QString t = text.trimmed();
  QString host;
  QString port;
  if (t.startsWith(QLatin1Char('['))) {
    const qsizetype close = t.indexOf(QLatin1Char(']'));
    if (close < 0 || t.mid(close + 1, 1) != QLatin1String(":")) {
      *error = QStringLiteral("\"%1\" is not an address to listen on: %2").arg(text, Usage());
      return std::nullopt;
    }
    host = t.mid(1, close - 1);
    port = t.mid(close + 2);
  } else {
    if (t.count(QLatin1Char(':')) != 1) {
      *error = QStringLiteral("\"%1\" is not an address to listen on: %2").arg(text, Usage());
      return std::nullopt;
    }
    const qsizetype colon = t.indexOf(QLatin1Char(':'));
    host = t.left(colon);
    port = t.mid(colon + 1);
  }
  ListenAddress a;
  const bool bracketed = t.startsWith(QLatin1Char('['));
  if (!a.address.setAddress(host) ||
      a.address.protocol() != (bracketed ? QAbstractSocket::IPv6Protocol : QAbstractSocket::IPv4Protocol)) {
    *error = QStringLiteral("\"%1\" is not an IP address (names are not looked up): %2").arg(host, Usage());
    return std::nullopt;
  }
  bool ok = !port.isEmpty() && std::all_of(port.begin(), port.end(), [](QChar c) { return c.isDigit(); });
  const int n = ok ? port.toInt(&ok) : -1;
  if (!ok || n < 0 || n > 65535) {
    *error = QStringLiteral("\"%1\" is not a TCP port (0 to 65535; 0 picks a free one)").arg(port);
    return std::nullopt;
  }
  a.port = quint16(n);
  return a;
}

TlsChannel::TlsChannel(QSslSocket *socket, int closeTimeoutMs, QObject *parent)
    : Channel(parent), socket_(socket), closeTimeoutMs_(closeTimeoutMs) {
  socket_->setParent(this);
  peer_ = QStringLiteral("tcp:") +
          platform::ole::HostPortText(socket_->peerAddress().toString(), socket_->peerPort());
  connect(socket_, &QSslSocket::readyRead, this, &Channel::readyRead);
  connect(socket_, &QSslSocket::disconnected, this, &TlsChannel::finish);
  connect(socket_, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
    // A broken record or a peer gone: either way the stream is over.
    socket_->abort();
    finish();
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
    : QTcpServer(parent), key_(std::move(key)), identity_(key_.identity()), limits_(limits) {}

RemoteEndpoint::~RemoteEndpoint() {
  close();
  // Sockets still in their handshake go with us (they are our children); nothing of theirs is reported.
  for (QSslSocket *s : std::as_const(pending_)) s->disconnect(this);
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

void RemoteEndpoint::incomingConnection(qintptr descriptor) {
  if (pending_.size() >= limits_.maxUnauthenticated || total_ >= limits_.maxConnections) {
    qCDebug(lcServer) << "remote connection turned away:" << pending_.size() << "in the handshake," << total_
                      << "in all";
    ::close(int(descriptor));
    return;
  }
  auto *s = new QSslSocket(this);
  if (!s->setSocketDescriptor(descriptor)) {
    qCDebug(lcServer) << "remote connection lost before it was taken:" << s->errorString();
    ::close(int(descriptor));
    delete s;
    return;
  }
  ++total_;
  pending_.insert(s);
  const QString peer = platform::ole::HostPortText(s->peerAddress().toString(), s->peerPort());
  qCDebug(lcServer) << "remote connection from" << peer;
  s->setSslConfiguration(platform::ole::PskTlsConfiguration());
  connect(s, &QSslSocket::preSharedKeyAuthenticationRequired, this,
          [this, peer](QSslPreSharedKeyAuthenticator *a) {
            // A peer with another key gets none of ours: the handshake fails on its side.
            if (a->identity() != identity_) {
              qCDebug(lcServer) << "remote peer" << peer << "holds another key";
              return;
            }
            a->setPreSharedKey(key_.bytes());
          });
  connect(s, &QSslSocket::encrypted, this, [this, s] { onEncrypted(s); });
  connect(s, &QSslSocket::errorOccurred, this,
          [this, s](QAbstractSocket::SocketError) { abandon(s, s->errorString()); });
  connect(s, &QSslSocket::disconnected, this,
          [this, s] { abandon(s, QStringLiteral("closed by the peer")); });
  auto *deadline = new QTimer(s);
  deadline->setObjectName(QStringLiteral("handshakeDeadline"));
  deadline->setSingleShot(true);
  connect(deadline, &QTimer::timeout, this,
          [this, s] { abandon(s, QStringLiteral("no handshake in time")); });
  deadline->start(limits_.handshakeTimeoutMs);
  s->startServerEncryption();
}

void RemoteEndpoint::abandon(QSslSocket *socket, const QString &why) {
  if (!pending_.remove(socket)) return;
  --total_;
  qCDebug(lcServer) << "remote connection" << socket->peerAddress().toString() << "refused:" << why;
  socket->disconnect(this);
  socket->abort();
  socket->deleteLater();
}

void RemoteEndpoint::onEncrypted(QSslSocket *socket) {
  if (!pending_.contains(socket)) return;
  if (!platform::ole::IsPskSession(*socket)) {
    abandon(socket, QStringLiteral("a session without the pre-shared key"));
    return;
  }
  pending_.remove(socket);
  socket->disconnect(this);
  delete socket->findChild<QTimer *>(QStringLiteral("handshakeDeadline"), Qt::FindDirectChildrenOnly);
  auto *channel = new TlsChannel(socket, limits_.closeTimeoutMs);
  connect(channel, &QObject::destroyed, this, [this] { --total_; });
  qCDebug(lcServer) << "remote connection" << channel->peer() << "authenticated";
  Q_EMIT newChannel(channel);
}

}  // namespace quornasrv
