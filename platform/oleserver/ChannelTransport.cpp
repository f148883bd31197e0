/*
 * Wraps a connected local socket as a channel transport and makes such a connection within a time
 * limit. Socket signals become the transport's own: incoming data is passed on as ReadyRead, while
 * a disconnect, a socket error or a local Close all lead to End, which reports the end of the
 * channel once.
 */
#include "ChannelTransport.h"

#include <QEventLoop>
#include <QLocalSocket>
#include <QTimer>

namespace platform::ole {

LocalSocketTransport::LocalSocketTransport(std::unique_ptr<QLocalSocket> socket, QObject *parent)
    : IChannelTransport(parent), socket_(std::move(socket)), path_(socket_->fullServerName()) {
  connect(socket_.get(), &QLocalSocket::readyRead, this, &LocalSocketTransport::ReadyRead);
  connect(socket_.get(), &QLocalSocket::disconnected, this,
          [this] { End(QStringLiteral("the server closed the connection")); });
  connect(socket_.get(), &QLocalSocket::errorOccurred, this, [this](QLocalSocket::LocalSocketError e) {
    if (e == QLocalSocket::PeerClosedError)
      End(QStringLiteral("the server closed the connection"));
    else
      End(socket_->errorString());
  });
}

LocalSocketTransport::~LocalSocketTransport() {
  // No signals from a half-destroyed transport.
  socket_->disconnect(this);
  socket_->abort();
}

bool LocalSocketTransport::IsOpen() const {
  // ended_ counts too, since an error can end the channel before the socket's state shows it.
  return !ended_ && socket_->state() == QLocalSocket::ConnectedState;
}

QByteArray LocalSocketTransport::ReadAll() {
  return socket_->readAll();
}

bool LocalSocketTransport::Write(const QByteArray &bytes) {
  if (!IsOpen()) return false;
  // A short write counts as failure, because the peer could not make a message out of part of a
  // frame.
  if (socket_->write(bytes) != bytes.size()) return false;
  socket_->flush();
  return true;
}

void LocalSocketTransport::Close() {
  socket_->abort();
  End(QStringLiteral("the connection was closed"));
}

QString LocalSocketTransport::Peer() const {
  return path_;
}

void LocalSocketTransport::End(const QString &why) {
  // One break can raise both errorOccurred and disconnected; the first reason stays. The flag is
  // set before the signal, so a handler already sees IsOpen() false.
  if (ended_) return;
  ended_ = true;
  emit Closed(why);
}

std::unique_ptr<IChannelTransport> ConnectLocalSocket(const QString &path, int timeoutMs, QString *error) {
  auto socket = std::make_unique<QLocalSocket>();
  QString failure;
  socket->connectToServer(path);
  // A connect that succeeds or fails at once has left this state already and skips the wait.
  if (socket->state() == QLocalSocket::ConnectingState) {
    // A full listen queue makes the connect wait; bound it.
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(socket.get(), &QLocalSocket::connected, &loop, &QEventLoop::quit);
    QObject::connect(socket.get(), &QLocalSocket::errorOccurred, &loop, &QEventLoop::quit);
    deadline.start(timeoutMs);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
  }
  // The state decides, not what ended the loop. After a plain timeout the socket holds no error
  // yet, which gives the "no answer" text.
  if (socket->state() != QLocalSocket::ConnectedState) {
    if (error) {
      *error = socket->error() == QLocalSocket::UnknownSocketError
                   ? QStringLiteral("no answer on %1").arg(path)
                   : QStringLiteral("%1: %2").arg(path, socket->errorString());
    }
    return nullptr;
  }
  return std::make_unique<LocalSocketTransport>(std::move(socket));
}

}  // namespace platform::ole
