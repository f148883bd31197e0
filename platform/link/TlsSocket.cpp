#include "TlsSocket.h"

#include <QSslSocket>

namespace platform::ole {

namespace {

QString TlsErrorText(QAbstractSocket::SocketError e) {
  // A wait on the link that ran out of time leaves the socket as it was.
  if (e == QAbstractSocket::SocketTimeoutError) return {};
  // Qt's own text is English; the user reads ours.
  return e == QAbstractSocket::RemoteHostClosedError ? kServerClosedText
                                                     : QStringLiteral("ошибка сети (код %1)").arg(int(e));
}

}  // namespace

TlsStream::TlsStream(std::unique_ptr<QSslSocket> socket, QString peer, QObject *parent)
    : LinkStream(socket.get(), std::move(peer), parent), socket_(std::move(socket)) {
  // A machine that vanishes without closing is noticed by the client's keep-alive pings; TCP's own
  // keep-alive also ends a link whose peer stopped acknowledging.
  socket_->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
  // A child, so it follows the stream to another thread; it is still deleted as a member.
  socket_->setParent(this);
  watch(socket_.get(), &TlsErrorText);
}

TlsStream::~TlsStream() {
  socket_->disconnect(this);
  socket_->abort();
}

qint64 TlsStream::pendingBytes() const {
  return socket_->bytesToWrite() + socket_->encryptedBytesToWrite();
}

void TlsStream::setReadBufferSize(qint64 bytes) {
  socket_->setReadBufferSize(bytes);
}

bool TlsStream::connected() const {
  return socket_->state() == QAbstractSocket::ConnectedState && socket_->isEncrypted();
}

void TlsStream::disconnectDevice() {
  socket_->disconnectFromHost();
}

void TlsStream::abortDevice() {
  socket_->abort();
}

void TlsStream::flushDevice() {
  socket_->flush();
}

QString HostPortText(const QString &host, quint16 port) {
  if (host.contains(QLatin1Char(':'))) return QStringLiteral("[%1]:%2").arg(host).arg(port);
  return QStringLiteral("%1:%2").arg(host).arg(port);
}

}  // namespace platform::ole
