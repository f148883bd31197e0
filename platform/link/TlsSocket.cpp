#include "TlsSocket.h"

#include <QSslSocket>

namespace platform::ole {

TlsSocketTransport::TlsSocketTransport(std::unique_ptr<QSslSocket> socket, QString peer, QObject *parent)
    : SocketTransport(socket.get(), parent), socket_(std::move(socket)), peer_(std::move(peer)) {
  connect(socket_.get(), &QSslSocket::disconnected, this, [this] { End(kServerClosedText); });
  connect(socket_.get(), &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
    // A wait on the link that ran out of time leaves the socket as it was.
    if (e == QAbstractSocket::SocketTimeoutError) return;
    // Qt's own text is English; the user reads ours.
    End(e == QAbstractSocket::RemoteHostClosedError ? kServerClosedText
                                                    : QStringLiteral("ошибка сети (код %1)").arg(int(e)));
  });
  // A machine that vanishes without closing is noticed by the keep-alive pings of the dispatch above;
  // TCP's own keep-alive also ends a link whose peer stopped acknowledging.
  socket_->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
}

TlsSocketTransport::~TlsSocketTransport() {
  socket_->disconnect(this);
  socket_->abort();
}

void TlsSocketTransport::Flush() {
  socket_->flush();
}

bool TlsSocketTransport::IsOpen() const {
  return !Ended() && socket_->state() == QAbstractSocket::ConnectedState && socket_->isEncrypted();
}

void TlsSocketTransport::Close() {
  End(kClosedHereText);
  // Often called while the socket hands over what it read: it is ended from the event loop.
  QSslSocket *s = socket_.get();
  QMetaObject::invokeMethod(
      s, [s] { s->abort(); }, Qt::QueuedConnection);
}

QString TlsSocketTransport::Peer() const {
  return peer_;
}

QString HostPortText(const QString &host, quint16 port) {
  if (host.contains(QLatin1Char(':'))) return QStringLiteral("[%1]:%2").arg(host).arg(port);
  return QStringLiteral("%1:%2").arg(host).arg(port);
}

}  // namespace platform::ole
