#include "Channel.h"

#include <QLocalSocket>
#include <QMetaObject>
#include <QTimer>

namespace quornasrv {

namespace {
constexpr int kFlushTimeoutMs = 2000;
}  // namespace

LocalChannel::LocalChannel(QLocalSocket *socket, QObject *parent) : Channel(parent), socket_(socket) {
  socket_->setParent(this);
  connect(socket_, &QLocalSocket::readyRead, this, &Channel::readyRead);
  connect(socket_, &QLocalSocket::disconnected, this, [this] {
    if (closed_) return;
    closed_ = true;
    Q_EMIT closed();
  });
  connect(socket_, &QLocalSocket::errorOccurred, this, [this](QLocalSocket::LocalSocketError e) {
    // A peer that hangs up is reported as an error too; either way the stream is over.
    if (e == QLocalSocket::PeerClosedError || socket_->state() != QLocalSocket::ConnectedState) close();
  });
}

LocalChannel::~LocalChannel() {
  socket_->disconnect(this);
  socket_->abort();
}

QByteArray LocalChannel::readAll() {
  return socket_->readAll();
}

bool LocalChannel::write(const QByteArray &bytes) {
  if (closed_ || socket_->state() != QLocalSocket::ConnectedState) return false;
  if (socket_->write(bytes) != bytes.size()) return false;
  // Handed to the system now, not on the next pass of the event loop.
  socket_->flush();
  return true;
}

qint64 LocalChannel::pendingBytes() const {
  return socket_->bytesToWrite();
}

void LocalChannel::close() {
  if (closed_) return;
  // What is queued goes out first, but a peer that reads nothing more must not hold the stream open.
  QTimer::singleShot(kFlushTimeoutMs, this, [this] {
    if (!closed_) socket_->abort();
  });
  socket_->disconnectFromServer();
  if (socket_->state() == QLocalSocket::UnconnectedState && !closed_) {
    closed_ = true;
    // Never from inside the caller's own handling of this stream.
    QMetaObject::invokeMethod(this, &Channel::closed, Qt::QueuedConnection);
  }
}

QString LocalChannel::peer() const {
  return QStringLiteral("local:%1").arg(socket_->socketDescriptor());
}

}  // namespace quornasrv
