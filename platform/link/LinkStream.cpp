#include "LinkStream.h"

#include <QLocalSocket>
#include <QTimer>

#include "LocalWait.h"

namespace platform::ole {

LinkStream::LinkStream(QIODevice *device, QString peer, QObject *parent)
    : QObject(parent), device_(device), peer_(std::move(peer)) {
  connect(device_, &QIODevice::readyRead, this, [this] {
    if (!ended_) Q_EMIT readyRead();
  });
}

LinkStream::~LinkStream() = default;

bool LinkStream::isOpen() const {
  return !ended_ && connected();
}

QByteArray LinkStream::readAll() {
  return device_->readAll();
}

bool LinkStream::write(const QByteArray &bytes) {
  if (closing_ || !isOpen()) return false;
  ++inCall_;
  const bool taken = device_->write(bytes) == bytes.size();
  // Handed to the system now, not on the next pass of the event loop.
  if (taken) flushDevice();
  --inCall_;
  return taken;
}

void LinkStream::close() {
  if (closing_ || ended_) return;
  closing_ = true;
  // Often called while the socket hands over what it read: it is closed once that is over.
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (ended_) return;
        disconnectDevice();
        if (!connected()) {
          end(kClosedHereText);
          return;
        }
        // A peer that reads nothing would keep the rest unsent for ever.
        QTimer::singleShot(closeTimeoutMs_, this, [this] {
          if (ended_) return;
          abortDevice();
          end(kClosedHereText);
        });
      },
      Qt::QueuedConnection);
}

void LinkStream::abort() {
  ++inCall_;
  end(kClosedHereText);
  --inCall_;
  // Not inside the socket's own handling of what it read; the destructor aborts it too.
  QMetaObject::invokeMethod(
      this, [this] { abortDevice(); }, Qt::QueuedConnection);
}

bool LinkStream::waitForReadyRead(int timeoutMs) {
  return !ended_ && device_->waitForReadyRead(timeoutMs);
}

void LinkStream::end(const QString &why) {
  if (ended_) return;
  ended_ = true;
  if (inCall_ > 0) {
    QMetaObject::invokeMethod(
        this, [this, why] { Q_EMIT closed(why); }, Qt::QueuedConnection);
    return;
  }
  Q_EMIT closed(why);
}

namespace {

QString LocalErrorText(QLocalSocket::LocalSocketError e) {
  // A wait on the link that ran out of time leaves the socket as it was.
  if (e == QLocalSocket::SocketTimeoutError) return {};
  // Qt's own text is English; the user reads ours.
  return e == QLocalSocket::PeerClosedError ? kServerClosedText
                                            : QStringLiteral("ошибка сокета (код %1)").arg(int(e));
}

}  // namespace

LocalStream::LocalStream(std::unique_ptr<QLocalSocket> socket, QString peer, QObject *parent)
    : LinkStream(socket.get(), std::move(peer), parent), socket_(std::move(socket)) {
  // A child, so it follows the stream to another thread; it is still deleted as a member.
  socket_->setParent(this);
  watch(socket_.get(), &LocalErrorText);
}

LocalStream::~LocalStream() {
  // No signals from a half-destroyed stream.
  socket_->disconnect(this);
  socket_->abort();
}

qint64 LocalStream::pendingBytes() const {
  return socket_->bytesToWrite();
}

void LocalStream::setReadBufferSize(qint64 bytes) {
  socket_->setReadBufferSize(bytes);
}

bool LocalStream::connected() const {
  return socket_->state() == QLocalSocket::ConnectedState;
}

void LocalStream::disconnectDevice() {
  socket_->disconnectFromServer();
}

void LocalStream::abortDevice() {
  socket_->abort();
}

void LocalStream::flushDevice() {
  socket_->flush();
}

std::unique_ptr<LinkStream> ConnectLocalSocket(const QString &path, int timeoutMs, QString *error) {
  auto socket = std::make_unique<QLocalSocket>();
  socket->connectToServer(path);
  if (socket->state() == QLocalSocket::ConnectingState) {
    // A full listen queue makes the connect wait; bound it.
    LocalWait wait(timeoutMs);
    wait.finishOn(socket.get(), &QLocalSocket::connected);
    wait.finishOn(socket.get(), &QLocalSocket::errorOccurred);
    wait.exec();
  }
  if (socket->state() != QLocalSocket::ConnectedState) {
    if (error) {
      *error = socket->error() == QLocalSocket::UnknownSocketError
                   ? QStringLiteral("нет ответа на %1").arg(path)
                   : QStringLiteral("%1: %2").arg(path, socket->errorString());
    }
    return nullptr;
  }
  const QString peer = socket->fullServerName();
  return std::make_unique<LocalStream>(std::move(socket), peer);
}

}  // namespace platform::ole
