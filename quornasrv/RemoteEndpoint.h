#pragma once

// Clients on other machines: TLS over TCP on the one address given, both sides authenticated by the
// pre-shared key. The listener and every handshake run on a thread of their own, so no peer, however many
// come, holds up the clients of the server's thread; only an authenticated stream is handed over to it.

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSslConfiguration>
#include <QThread>
#include <cstdint>
#include <optional>

#include "PreSharedKey.h"
#include "TlsSocket.h"

class QSslSocket;
class QSocketNotifier;
class QTimer;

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
  // Peers in the handshake at once. While every place is taken, the next connection waits in the
  // system's queue (first come, first served) until a place frees or a peer may be made to give way.
  int maxUnauthenticated = 32;
  // A peer that has not sent a whole hello gives way once it is this old: a client with the key sends its
  // hello at once and is then past this stage, a stalled one is not.
  int helloGraceMs = 100;
  // A peer that sent its hello but has not finished gives way once it is this old; a client with the key
  // finishes within milliseconds.
  int minHandshakeAgeMs = 1000;
  // Remote connections in all, authenticated or not; past them a newcomer is turned away at once.
  int maxConnections = 64;
  // How long a closing connection may take to send what it still has.
  int closeTimeoutMs = 2000;
  // Connections taken from the queue per pass of the thread's event loop, so that the peers already in
  // their handshake are read between them.
  int acceptBatch = 8;
  // The system's queue of connections not yet taken: deep enough for a flood's worth of them, so that a
  // client's connection waits in it instead of being dropped and tried again a second later.
  int backlog = 1024;
};

// Refused peers for the administrator's log: each address at most once a minute, with a count of what
// came from there meanwhile.
class RefusalLog {
 public:
  void refused(const QHostAddress &from, const QString &peer, const QString &why);

 private:
  struct Entry {
    QElapsedTimer since;
    int unreported = 0;
  };
  QHash<QHostAddress, Entry> entries_;
  QElapsedTimer pruned_;
};

// The listener and the peers in their handshake; lives on the endpoint's thread.
class Handshakes final : public QObject {
  Q_OBJECT
 public:
  // Authenticated sockets go to streamsThread.
  Handshakes(platform::ole::PreSharedKey key, const RemoteLimits &limits, QThread *streamsThread);
  ~Handshakes() override;

  // On its own thread. The bound address goes to *bound.
  bool listen(const ListenAddress &where, QString *error, QString *bound);
  // A stream handed over has ended.
  void streamEnded();

 Q_SIGNALS:
  // Unparented and already on streamsThread; the receiver takes ownership.
  void authenticated(QSslSocket *socket);

 private:
  struct Pending {
    QString peer;
    QHostAddress address;
    QElapsedTimer age;
    // The order peers came in: ages are whole milliseconds, and a pass takes several peers in one.
    std::uint64_t arrival = 0;
    bool sentHello = false;  // we have answered its hello
    QString failure;         // what a failed handshake is put down to
  };
  enum class Room { Free, Waits, TurnAway };

  void onReadable();
  // Whether a newcomer may come in now; *victim: the peer that gives way for it.
  Room room(QSslSocket **victim) const;
  // How long until room() may change by age alone.
  qint64 msUntilSomeoneGivesWay() const;
  void admit(int fd, const QHostAddress &from, const QString &peer);
  // An authenticated socket goes to the streams' thread.
  void handOver(QSslSocket *socket);
  // logged: an administrator should learn of it. letAlertOut: the peer should still learn why.
  void abandon(QSslSocket *socket, const QString &why, bool logged, bool letAlertOut);
  void resume();

  platform::ole::PreSharedKey key_;
  RemoteLimits limits_;
  QSslConfiguration tls_;
  QThread *streamsThread_;
  int fd_ = -1;
  QSocketNotifier *notifier_ = nullptr;
  QTimer *resume_;
  QHash<QSslSocket *, Pending> pending_;
  int authenticated_ = 0;
  std::uint64_t arrivals_ = 0;
  RefusalLog log_;
};

class RemoteEndpoint final : public QObject {
  Q_OBJECT
 public:
  RemoteEndpoint(platform::ole::PreSharedKey key, const RemoteLimits &limits, QObject *parent = nullptr);
  ~RemoteEndpoint() override;

  // Binds the address and starts taking connections; false with *error when it cannot.
  bool start(const ListenAddress &where, QString *error);
  // The bound address and port, as "127.0.0.1:50502" or "[::1]:50502".
  QString boundAddress() const { return bound_; }

 Q_SIGNALS:
  void newStream(platform::ole::LinkStream *stream);  // the receiver takes ownership

 private:
  void onAuthenticated(QSslSocket *socket);

  int closeTimeoutMs_;
  QThread thread_;
  Handshakes *handshakes_;
  QString bound_;
};

}  // namespace quornasrv
