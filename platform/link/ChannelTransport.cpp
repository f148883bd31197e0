/*
 * Carries bytes over a connected local socket and reports its end a single time. The device's
 * readyRead is passed on as ReadyRead, and the receiver fetches the data with ReadAll. Socket
 * signals and Close all lead to End, whose flag also makes later writes and waits fail at once.
 * ConnectLocalSocket builds a transport only after the connection stands.
 */
#include "ChannelTransport.h"

#include <QLocalSocket>

#include "LocalWait.h"

namespace platform::ole {

SocketTransport::SocketTransport(QIODevice *device, QObject *parent)
    : IChannelTransport(parent), device_(device) {
  connect(device_, &QIODevice::readyRead, this, &IChannelTransport::ReadyRead);
}

QByteArray SocketTransport::ReadAll() {
  return device_->readAll();
}

bool SocketTransport::WaitForReadyRead(int timeoutMs) {
  return !ended_ && device_->waitForReadyRead(timeoutMs);
}

bool SocketTransport::Write(const QByteArray &bytes) {
  if (!IsOpen()) return false;
  if (device_->write(bytes) != bytes.size()) return false;
  Flush();
  return true;
}

void SocketTransport::End(const QString &why) {
  if (ended_) return;
  // Set before the signal, so a slot that calls back into the transport already finds it ended.
  // The first reason wins: an error followed by a disconnect reports just the error.
  ended_ = true;
  Q_EMIT Closed(why);
}

LocalSocketTransport::LocalSocketTransport(std::unique_ptr<QLocalSocket> socket, QObject *parent)
    : SocketTransport(socket.get(), parent), socket_(std::move(socket)), path_(socket_->fullServerName()) {
  connect(socket_.get(), &QLocalSocket::disconnected, this, [this] { End(kServerClosedText); });
  connect(socket_.get(), &QLocalSocket::errorOccurred, this, [this](QLocalSocket::LocalSocketError e) {
    // A wait on the link that ran out of time leaves the socket as it was.
    if (e == QLocalSocket::SocketTimeoutError) return;
    // Qt's own text is English; the user reads ours.
    End(e == QLocalSocket::PeerClosedError ? kServerClosedText
                                           : QStringLiteral("ошибка сокета (код %1)").arg(int(e)));
  });
}

LocalSocketTransport::~LocalSocketTransport() {
  // No signals from a half-destroyed transport.
  socket_->disconnect(this);
  socket_->abort();
}

void LocalSocketTransport::Flush() {
  socket_->flush();
}

bool LocalSocketTransport::IsOpen() const {
  return !Ended() && socket_->state() == QLocalSocket::ConnectedState;
}

void LocalSocketTransport::Close() {
  socket_->abort();
  End(kClosedHereText);
}

QString LocalSocketTransport::Peer() const {
  return path_;
}

std::unique_ptr<IChannelTransport> ConnectLocalSocket(const QString &path, int timeoutMs, QString *error) {
  auto socket = std::make_unique<QLocalSocket>();
  QString failure;
  socket->connectToServer(path);
  // A Unix connect often completes inside connectToServer; its signals are then already past, and
  // waiting for them would use up the whole timeout.
  if (socket->state() == QLocalSocket::ConnectingState) {
    // A full listen queue makes the connect wait; bound it.
    LocalWait wait(timeoutMs);
    wait.finishOn(socket.get(), &QLocalSocket::connected);
    wait.finishOn(socket.get(), &QLocalSocket::errorOccurred);
    wait.exec();
  }
  // Success, refusal and timeout all arrive here, so the state decides. After a timeout no error
  // is set, which selects the "no answer" text.
  if (socket->state() != QLocalSocket::ConnectedState) {
    if (error) {
      *error = socket->error() == QLocalSocket::UnknownSocketError
                   ? QStringLiteral("нет ответа на %1").arg(path)
                   : QStringLiteral("%1: %2").arg(path, socket->errorString());
    }
    return nullptr;
  }
  return std::make_unique<LocalSocketTransport>(std::move(socket));
}

}  // namespace platform::ole
