#pragma once

// Clients on other machines: TLS over TCP on the one address given, both sides authenticated by the
// pre-shared key. Until a peer has shown the key it gets a short deadline and a place among a few
// others; it never holds up the server's other clients.

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QTcpServer>
#include <optional>

#include "Channel.h"
#include "PreSharedKey.h"

class QSslSocket;

namespace quornasrv {

struct ListenAddress {
  QHostAddress address;
  quint16 port = 0;  // 0: any free port
};

// "a.b.c.d:port" or "[v6]:port"; nullopt with *error otherwise. Names are not looked up: the server binds
// exactly the address it is given.
std::optional<ListenAddress> ParseListenAddress(const QString &text, QString *error);

struct RemoteLimits {
  int handshakeTimeoutMs = 3000;
  // Peers still in the handshake. When every place is taken, a newcomer from an address with fewer of them
  // than the most crowded address takes the place of that address's oldest peer; a newcomer from an address
  // as crowded takes the place of the oldest peer past minHandshakeAgeMs, or is turned away. While a
  // flood comes from fewer addresses than there are places, a client alone on its address is never the one
  // that goes: a client with the key gets in and finishes its handshake.
  int maxUnauthenticated = 32;
  int minHandshakeAgeMs = 1000;
  // Remote connections in all, authenticated or not.
  int maxConnections = 64;
  // How long a closing connection may take to send what it still has.
  int closeTimeoutMs = 2000;
};

// An authenticated TLS connection.
class TlsChannel final : public Channel {
  Q_OBJECT
 public:
  // Takes ownership of the socket.
  TlsChannel(QSslSocket *socket, int closeTimeoutMs, QObject *parent = nullptr);
  ~TlsChannel() override;

  QByteArray readAll() override;
  bool write(const QByteArray &bytes) override;
  qint64 pendingBytes() const override;
  void close() override;
  QString peer() const override;

 private:
  void finish();

  QSslSocket *socket_;
  QString peer_;
  int closeTimeoutMs_;
  bool closing_ = false;
  bool closed_ = false;
};

class RemoteEndpoint final : public QTcpServer {
  Q_OBJECT
 public:
  RemoteEndpoint(platform::ole::PreSharedKey key, const RemoteLimits &limits, QObject *parent = nullptr);
  ~RemoteEndpoint() override;

  // Binds the address; false with *error when it cannot.
  bool start(const ListenAddress &where, QString *error);
  // The bound address and port, as "127.0.0.1:50502" or "[::1]:50502".
  QString boundAddress() const;
  int handshaking() const { return int(pending_.size()); }
  int remoteConnections() const { return authenticated_ + int(pending_.size()); }

 Q_SIGNALS:
  void newChannel(quornasrv::Channel *channel);  // the receiver takes ownership

 protected:
  void incomingConnection(qintptr descriptor) override;

 private:
  void onEncrypted(QSslSocket *socket);
  // letAlertOut: the handshake failed and the peer should still learn why.
  void abandon(QSslSocket *socket, const QString &why, bool letAlertOut);
  // The peer in the handshake that makes way for a newcomer from `from`; nullptr when none should.
  QSslSocket *makingWay(const QHostAddress &from) const;

  struct Pending {
    QString peer;
    QHostAddress address;
    QElapsedTimer age;
  };

  platform::ole::PreSharedKey key_;
  RemoteLimits limits_;
  QHash<QSslSocket *, Pending> pending_;  // in the handshake
  int authenticated_ = 0;
};

}  // namespace quornasrv
