#pragma once

// A TCP connection secured by TLS (both sides authenticated by the pre-shared key), as the client and the
// server's listener each end up holding it.

#include <QString>
#include <memory>

#include "LinkStream.h"

class QSslSocket;

namespace platform::ole {

class TlsStream final : public LinkStream {
  Q_OBJECT
 public:
  // Takes a socket whose handshake is complete; peer names it for logs and error texts.
  TlsStream(std::unique_ptr<QSslSocket> socket, QString peer, QObject *parent = nullptr);
  ~TlsStream() override;

  qint64 pendingBytes() const override;
  void setReadBufferSize(qint64 bytes) override;

 private:
  bool connected() const override;
  void disconnectDevice() override;
  void abortDevice() override;
  void flushDevice() override;

  std::unique_ptr<QSslSocket> socket_;
};

// "host:port", "[v6]:port".
QString HostPortText(const QString &host, quint16 port);

}  // namespace platform::ole
