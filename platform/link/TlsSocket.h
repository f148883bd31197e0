#pragma once

// A TCP connection secured by TLS (both sides authenticated by the pre-shared key), as the client and the
// server's listener each end up holding it.

#include <QString>
#include <memory>

#include "ChannelTransport.h"

class QSslSocket;

namespace platform::ole {

class TlsSocketTransport final : public SocketTransport {
  Q_OBJECT
 public:
  // Takes a socket whose handshake is complete; peer names it for error texts.
  TlsSocketTransport(std::unique_ptr<QSslSocket> socket, QString peer, QObject *parent = nullptr);
  ~TlsSocketTransport() override;

  bool IsOpen() const override;
  void Close() override;
  QString Peer() const override;

 private:
  void Flush() override;

  std::unique_ptr<QSslSocket> socket_;
  QString peer_;
};

// "host:port", "[v6]:port".
QString HostPortText(const QString &host, quint16 port);

}  // namespace platform::ole
