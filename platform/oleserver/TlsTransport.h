#pragma once

// The secured TCP channel to a Modbus server on another machine: TLS authenticated on both sides by the
// pre-shared key.

#include <QString>
#include <memory>

#include "ChannelTransport.h"
#include "PreSharedKey.h"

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

// Why ConnectTls failed, for the status the caller raises.
enum class TlsFailure { None, Unreachable, Timeout, Refused, KeyRejected };

// Connects to host:port and completes the handshake with the key, all within timeoutMs. nullptr with
// *error (and *failure) when the host is unknown, refuses, stays silent, or does not accept the key.
std::unique_ptr<IChannelTransport> ConnectTls(const QString &host, quint16 port, const PreSharedKey &key,
                                              int timeoutMs, QString *error, TlsFailure *failure = nullptr);

// "host:port", "[v6]:port".
QString HostPortText(const QString &host, quint16 port);

}  // namespace platform::ole
