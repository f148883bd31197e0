/*
 * Accepts TCP connections from other machines, takes them through a TLS handshake with a
 * pre-shared key, and passes on those that succeed as streams. RemoteEndpoint stays in its owner's
 * thread and runs Handshakes in a second one, so handshakes do not hold up the streams. A socket
 * goes from the system's queue into pending_, and from there is either abandoned or moved to the
 * streams' thread and counted in authenticated_. These two decide whether another connection is
 * taken, and both are changed in the handshakes thread alone. When places run out, the notifier is
 * switched off until resume() turns it on again.
 */
#include "RemoteEndpoint.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QNetworkInterface>
#include <QPointer>
#include <QSocketNotifier>
#include <QSslPreSharedKeyAuthenticator>
#include <QSslSocket>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "HostPort.h"
#include "ServerLog.h"
#include "TlsSocket.h"

namespace quornasrv {

namespace {

constexpr qint64 kMinuteMs = 60000;
// Addresses the refusal log keeps apart; past them a flood from ever new addresses is counted as one.
constexpr int kMaxLoggedAddresses = 4096;
// Out of descriptors: the queue is looked at again after this, rather than the thread spinning on it.
constexpr int kAcceptRetryMs = 100;

QString Usage() {
  return QStringLiteral(
      "give an IP address and a port, such as 0.0.0.0:50502, 127.0.0.1:50502 or [::]:50502");
}

// Reads errno at the moment of the call, so it has to come before any other system call, such as a
// close, that could change it.
QString Errno() {
  return QString::fromLocal8Bit(std::strerror(errno));
}

}  // namespace

// Splits the text, then checks the host and the port in turn; *error is set on each failure. A
// port is required, and a name such as localhost is refused because the host must parse as a
// literal address.
std::optional<ListenAddress> ParseListenAddress(const QString &text, QString *error) {
  const QString t = text.trimmed();
  QString why;
  const auto parts = platform::ole::SplitHostPort(t, &why);
  if (!parts || !parts->hasPort) {
    *error = QStringLiteral("\"%1\" is not an address to listen on: %2").arg(text, Usage());
    return std::nullopt;
  }
  const QString &host = parts->host;
  const QString &port = parts->port;
  ListenAddress a;
  const bool bracketed = parts->bracketed;
  // Brackets and IPv6 go together: [::] is taken, while an IPv4 address in brackets is refused.
  if (!a.address.setAddress(host) ||
      a.address.protocol() != (bracketed ? QAbstractSocket::IPv6Protocol : QAbstractSocket::IPv4Protocol)) {
    *error = QStringLiteral("\"%1\" is not an IP address (names are not looked up): %2").arg(host, Usage());
    return std::nullopt;
  }
  const auto n = platform::ole::PortNumber(port, true);
  if (!n) {
    *error = QStringLiteral("\"%1\" is not a TCP port (0 to 65535; 0 picks a free one)").arg(port);
    return std::nullopt;
  }
  a.port = *n;
  return a;
}

// Logs the first refusal from an address and then counts further ones for a minute. Counts are
// written out when a later refusal comes in, not by a timer, so the last ones of a burst can stay
// unreported until then.
void RefusalLog::refused(const QHostAddress &from, const QString &peer, const QString &why) {
  // The sweep runs at most once a minute, so a burst does not walk the whole table for each
  // refusal.
  if (!pruned_.isValid() || pruned_.elapsed() >= kMinuteMs) {
    pruned_.start();
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->since.elapsed() < kMinuteMs) {
        ++it;
        continue;
      }
      if (it->unreported > 0)
        qCInfo(lcServer).noquote() << QStringLiteral(
                                          "remote peers from %1: %2 more refused in the last minute")
                                          .arg(it.key().toString())
                                          .arg(it->unreported);
      it = entries_.erase(it);
    }
  }
  auto it = entries_.find(from);
  if (it == entries_.end()) {
    // With the table full, a refusal from a new address leaves neither a line nor an entry until a
    // sweep makes room.
    if (entries_.size() >= kMaxLoggedAddresses) return;
    it = entries_.insert(from, Entry{});
    it->since.start();
  } else if (it->since.elapsed() < kMinuteMs) {
    ++it->unreported;
    return;
  }
  QString line = QStringLiteral("remote peer %1 refused: %2").arg(peer, why);
  // Reached with a count when an entry has run out between sweeps: entry from second 10, sweep at
  // 60 keeps it (50 s old), and a refusal at 75 finds it 65 s old and reports what was counted.
  if (it->unreported > 0)
    line += QStringLiteral(" (and %1 more from there in the last minute)").arg(it->unreported);
  qCInfo(lcServer).noquote() << line;
  it->since.start();
  it->unreported = 0;
}

// The timer is a child of this object, so it moves along when RemoteEndpoint moves the object to
// its thread. streamsThread is where authenticated sockets are sent.
Handshakes::Handshakes(platform::ole::PreSharedKey key, const RemoteLimits &limits, QThread *streamsThread)
    : key_(std::move(key)),
      limits_(limits),
      tls_(platform::ole::PskTlsConfiguration()),
      streamsThread_(streamsThread),
      resume_(new QTimer(this)) {
  resume_->setSingleShot(true);
  connect(resume_, &QTimer::timeout, this, &Handshakes::resume);
}

Handshakes::~Handshakes() {
  // Sockets still in their handshake go with us; nothing of theirs is reported.
  for (auto it = pending_.cbegin(); it != pending_.cend(); ++it) {
    // Disconnected first, so that deleting the socket cannot call back into this object and change
    // pending_ during the loop.
    it.key()->disconnect(this);
    delete it.key();
  }
  // The notifier goes before the descriptor is closed, as it must not watch a closed one.
  delete notifier_;
  if (fd_ >= 0) ::close(fd_);
}

// Runs in the handshakes thread, because the notifier created at the end has to belong to the
// thread whose event loop serves it. *bound is set on success, *error on failure.
bool Handshakes::listen(const ListenAddress &where, QString *error, QString *bound) {
  const QString at = platform::ole::HostPortText(where.address.toString(), where.port);
  // Large enough for either family, and zeroed so that fields not set below are 0.
  sockaddr_storage sa{};
  socklen_t len = 0;
  const bool v6 = where.address.protocol() == QAbstractSocket::IPv6Protocol;
  if (v6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&sa);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(where.port);
    const Q_IPV6ADDR ip = where.address.toIPv6Address();
    std::memcpy(&a->sin6_addr, &ip, sizeof ip);
    // A link-local address names its interface.
    if (!where.address.scopeId().isEmpty())
      a->sin6_scope_id = uint32_t(QNetworkInterface::interfaceIndexFromName(where.address.scopeId()));
    len = sizeof *a;
  } else {
    auto *a = reinterpret_cast<sockaddr_in *>(&sa);
    a->sin_family = AF_INET;
    a->sin_port = htons(where.port);
    // toIPv4Address gives host byte order and needs htonl; the IPv6 bytes above are already in
    // network order.
    a->sin_addr.s_addr = htonl(where.address.toIPv4Address());
    len = sizeof *a;
  }
  // The reason is built by the caller before this closes the descriptor, so errno is still the one
  // of the failed call. Resetting fd_ keeps the destructor from closing it again.
  const auto fail = [&](const QString &why) {
    *error = QStringLiteral("cannot listen on %1: %2").arg(at, why);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
  };
  // Non-blocking, so that onReadable can empty the queue and get EAGAIN instead of hanging in
  // accept4.
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return fail(Errno());
  const int on = 1;
  // A restarted server binds its port again while the old connections linger; [::] means IPv6 only, as
  // 0.0.0.0 means IPv4 only.
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (v6) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd_, reinterpret_cast<const sockaddr *>(&sa), len) != 0) return fail(Errno());
  if (::listen(fd_, limits_.backlog) != 0) return fail(Errno());
  // getsockname wants the buffer's full size in and writes the real one back. The call is needed
  // for port 0, where the system has picked the port that *bound must name.
  len = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0) return fail(Errno());
  const quint16 port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&sa)->sin6_port
                                : reinterpret_cast<sockaddr_in *>(&sa)->sin_port);
  *bound = platform::ole::HostPortText(where.address.toString(), port);
  notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &Handshakes::onReadable);
  return true;
}

// Decides about the next connection before it is accepted. Free with a victim means that one has
// to be abandoned first; Waits leaves the connection in the system's queue; TurnAway means to
// accept and close it. It changes nothing itself.
Handshakes::Room Handshakes::room(QSslSocket **victim) const {
  *victim = nullptr;
  const int total = authenticated_ + int(pending_.size());
  if (pending_.size() < limits_.maxUnauthenticated && total < limits_.maxConnections) return Room::Free;
  QHash<QHostAddress, int> perAddress;
  for (const Pending &p : pending_) ++perAddress[p.address];
  // Of those old enough to give way: the ones without a hello first, then the most crowded address, then
  // the one that came first.
  std::tuple<bool, int, qint64> best;
  for (auto it = pending_.cbegin(); it != pending_.cend(); ++it) {
    const qint64 age = it->age.elapsed();
    if (age < (it->sentHello ? limits_.minHandshakeAgeMs : limits_.helloGraceMs)) continue;
    // Tuples compare from the left and the highest rank loses its place. A peer without a hello
    // outranks one with a hello even if the latter's address is more crowded; on a tie, arrival 5
    // beats arrival 9 because -5 is greater than -9.
    const auto rank = std::make_tuple(!it->sentHello, perAddress.value(it->address), -qint64(it->arrival));
    if (!*victim || rank > best) {
      *victim = it.key();
      best = rank;
    }
  }
  if (*victim) return Room::Free;
  // Someone gives way or finishes soon; with the places all taken by authenticated clients, nobody will.
  return pending_.isEmpty() ? Room::TurnAway : Room::Waits;
}

// With a grace of 2000 ms and a peer 1500 ms old, the wait is 500 ms. The result stays between 1
// and the handshake timeout, even when a peer has passed its age since room() looked.
qint64 Handshakes::msUntilSomeoneGivesWay() const {
  qint64 soonest = limits_.handshakeTimeoutMs;
  for (const Pending &p : pending_) {
    const qint64 left = (p.sentHello ? limits_.minHandshakeAgeMs : limits_.helloGraceMs) - p.age.elapsed();
    soonest = std::min(soonest, left);
  }
  return std::max<qint64>(soonest, 1);
}

void Handshakes::onReadable() {
  // A few at a time: the peers already in their handshake are read in between, and a flood's connections
  // wait their turn in the system's queue, in the order they came, like everyone else's.
  for (int i = 0; i < limits_.acceptBatch; ++i) {
    QSslSocket *victim = nullptr;
    const Room r = room(&victim);
    if (r == Room::Waits) {
      // The queue stays readable while a connection waits in it, so an enabled notifier would fire
      // again at once and keep the thread busy.
      notifier_->setEnabled(false);
      resume_->start(int(msUntilSomeoneGivesWay()));
      return;
    }
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    const int fd = ::accept4(fd_, reinterpret_cast<sockaddr *>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a connection that died in the queue uses up one turn of the batch
      // and nothing more.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      qCDebug(lcServer).noquote() << "cannot take a remote connection:" << Errno();
      notifier_->setEnabled(false);
      resume_->start(kAcceptRetryMs);
      return;
    }
    const QHostAddress from(reinterpret_cast<const sockaddr *>(&sa));
    const quint16 port = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&sa)->sin6_port
                                                        : reinterpret_cast<sockaddr_in *>(&sa)->sin_port);
    const QString peer = platform::ole::HostPortText(from.toString(), port);
    if (r == Room::TurnAway) {
      ::close(fd);
      log_.refused(from, peer,
                   QStringLiteral("the server already has %1 remote connections").arg(authenticated_));
      continue;
    }
    // The victim is dropped after accept4 has succeeded, so no peer loses its place to an empty
    // queue, and before admit(), so the limits still hold.
    if (victim) {
      // value() returns a copy, which stays valid when abandon() erases the entry.
      const Pending &v = pending_.value(victim);
      abandon(victim,
              v.sentHello ? QStringLiteral("no handshake in %1 ms, another peer came").arg(v.age.elapsed())
                          : QStringLiteral("no hello in %1 ms, another peer came").arg(v.age.elapsed()),
              true, false);
    }
    admit(fd, from, peer);
  }
}

// Enters the socket in pending_ and wires its signals before the handshake starts. It then leaves
// through handOver() or abandon(), whichever comes first; the other finds no entry and does
// nothing.
void Handshakes::admit(int fd, const QHostAddress &from, const QString &peer) {
  auto *s = new QSslSocket(this);
  // On success the socket owns the descriptor; on failure it is still ours to close.
  if (!s->setSocketDescriptor(fd)) {
    qCDebug(lcServer) << "remote connection lost before it was taken:" << s->errorString();
    ::close(fd);
    delete s;
    return;
  }
  Pending entry;
  entry.peer = peer;
  entry.address = from;
  entry.age.start();
  entry.arrival = ++arrivals_;
  pending_.insert(s, entry);
  qCDebug(lcServer) << "remote connection from" << peer;
  s->setSslConfiguration(tls_);
  // Bytes going out during the handshake answer a whole hello: the peer is past its first step.
  connect(s, &QSslSocket::encryptedBytesWritten, this, [this, s] {
    const auto it = pending_.find(s);
    if (it == pending_.end() || it->sentHello) return;
    it->sentHello = true;
    qCDebug(lcServer) << "remote connection" << it->peer << "sent its hello";
  });
  // The slot runs directly, inside the signal, because the authenticator can be filled in only
  // while the handshake waits for it.
  connect(s, &QSslSocket::preSharedKeyAuthenticationRequired, this,
          [this, s](QSslPreSharedKeyAuthenticator *a) {
            // A peer with another key fails at its Finished message; one that names no client of ours is
            // refused here.
            const auto it = pending_.find(s);
            if (it == pending_.end()) return;
            it->sentHello = true;
            if (a->identity() != platform::ole::PskIdentity()) {
              // Returning without a key makes the handshake fail. The text is kept in the entry so
              // that the error handler below can add it to the TLS message.
              it->failure = QStringLiteral("it names an unknown identity");
              return;
            }
            a->setPreSharedKey(key_.bytes());
          });
  // The socket is still inside its own handling when it reports; it is dealt with from the event loop.
  const QPointer<QSslSocket> guard(s);
  connect(s, &QSslSocket::encrypted, this, [this, guard] {
    QMetaObject::invokeMethod(
        this,
        [this, guard] {
          if (guard) handOver(guard);
        },
        Qt::QueuedConnection);
  });
  connect(s, &QSslSocket::errorOccurred, this, [this, guard](QAbstractSocket::SocketError e) {
    // The message is taken now, as the socket's error text may have changed by the time the queued
    // call runs. A plain close by the peer leaves it empty and goes to the debug log instead of
    // the refusal log.
    const QString why = e == QAbstractSocket::RemoteHostClosedError
                            ? QString()
                            : QStringLiteral("the TLS handshake failed (%1)").arg(guard->errorString());
    QMetaObject::invokeMethod(
        this,
        [this, guard, why] {
          if (!guard) return;
          if (why.isEmpty()) {
            abandon(guard, QStringLiteral("closed by the peer"), false, false);
            return;
          }
          const QString hint = pending_.value(guard).failure;
          abandon(guard, hint.isEmpty() ? why : QStringLiteral("%1: %2").arg(why, hint), true, true);
        },
        Qt::QueuedConnection);
  });
  // Often follows an error on the same socket; the second queued call finds the entry gone and
  // does nothing.
  connect(s, &QSslSocket::disconnected, this, [this, guard] {
    QMetaObject::invokeMethod(
        this,
        [this, guard] {
          if (guard) abandon(guard, QStringLiteral("closed by the peer"), false, false);
        },
        Qt::QueuedConnection);
  });
  // A child of the socket, so it dies with it, and named so that handOver() and abandon() can find
  // it.
  auto *deadline = new QTimer(s);
  deadline->setObjectName(QStringLiteral("handshakeDeadline"));
  deadline->setSingleShot(true);
  connect(deadline, &QTimer::timeout, this, [this, s] {
    abandon(s, QStringLiteral("no handshake within %1 ms").arg(limits_.handshakeTimeoutMs), true, false);
  });
  deadline->start(limits_.handshakeTimeoutMs);
  s->startServerEncryption();
}

// Ends a pending connection and frees its place. logged chooses the refusal log over the debug
// log; letAlertOut closes gently instead of aborting at once. A socket no longer in pending_ is
// left alone, so repeated calls do no harm.
void Handshakes::abandon(QSslSocket *socket, const QString &why, bool logged, bool letAlertOut) {
  const auto it = pending_.constFind(socket);
  if (it == pending_.constEnd()) return;
  if (logged)
    log_.refused(it->address, it->peer, why);
  else
    qCDebug(lcServer).noquote() << "remote connection" << it->peer << "ended:" << why;
  // The entry is erased after logging, which still reads from it.
  pending_.erase(it);
  socket->disconnect(this);
  delete socket->findChild<QTimer *>(QStringLiteral("handshakeDeadline"), Qt::FindDirectChildrenOnly);
  resume();
  if (letAlertOut && socket->state() == QAbstractSocket::ConnectedState) {
    // The alert that tells the peer why is still to be sent; then the socket goes, or at the deadline.
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    // The socket is the timer's context, so nothing runs if it has gone by then.
    QTimer::singleShot(limits_.closeTimeoutMs, socket, [socket] {
      socket->abort();
      socket->deleteLater();
    });
    socket->disconnectFromHost();
    return;
  }
  socket->abort();
  socket->deleteLater();
}

void Handshakes::handOver(QSslSocket *socket) {
  // The call was queued, and the socket may have been abandoned in the meantime.
  if (!pending_.contains(socket)) return;
  // An encrypted session alone is not enough; it must also have been set up with the pre-shared
  // key.
  if (!platform::ole::IsPskSession(*socket)) {
    abandon(socket, QStringLiteral("a session without the pre-shared key"), true, false);
    return;
  }
  qCDebug(lcServer) << "remote connection" << pending_.value(socket).peer << "authenticated";
  pending_.remove(socket);
  socket->disconnect(this);
  // Left in place, the deadline would travel with the socket and fire on a client that is already
  // authenticated.
  delete socket->findChild<QTimer *>(QStringLiteral("handshakeDeadline"), Qt::FindDirectChildrenOnly);
  // Only an object without a parent moves, and only from its own thread.
  socket->setParent(nullptr);
  socket->moveToThread(streamsThread_);
  // The place moves from pending_ to authenticated_: 3 pending and 4 authenticated become 2 and 5,
  // still 7 in all. resume() below matters because an unauthenticated place came free.
  ++authenticated_;
  Q_EMIT authenticated(socket);
  resume();
}

// Balances the increment in handOver(), once for each stream destroyed.
void Handshakes::streamEnded() {
  --authenticated_;
  resume();
}

// Called by the timer and whenever a place comes free, whichever is first; the timer is stopped so
// it does not fire for nothing. Before listen() has succeeded there is no notifier and nothing to
// do. Connections still queued make the notifier fire again, and onReadable() then judges the room
// afresh.
void Handshakes::resume() {
  if (!notifier_ || notifier_->isEnabled()) return;
  resume_->stop();
  notifier_->setEnabled(true);
}

// thread() is the endpoint's own thread at construction, and authenticated sockets go there.
// Handshakes gets no parent, since an object with one cannot be moved to another thread.
RemoteEndpoint::RemoteEndpoint(platform::ole::PreSharedKey key, const RemoteLimits &limits, QObject *parent)
    : QObject(parent),
      closeTimeoutMs_(limits.closeTimeoutMs),
      handshakes_(new Handshakes(std::move(key), limits, thread())) {
  thread_.setObjectName(QStringLiteral("handshakes"));
  handshakes_->moveToThread(&thread_);
  connect(handshakes_, &Handshakes::authenticated, this, &RemoteEndpoint::onAuthenticated);
  thread_.start();
}

RemoteEndpoint::~RemoteEndpoint() {
  // Deleted in its own thread, where its sockets, timer and notifier live, and waited for, so the
  // event loop is still running when that happens. Calling this from the handshakes thread would
  // deadlock.
  QMetaObject::invokeMethod(
      handshakes_, [h = handshakes_] { delete h; }, Qt::BlockingQueuedConnection);
  thread_.quit();
  thread_.wait();
}

bool RemoteEndpoint::start(const ListenAddress &where, QString *error) {
  bool ok = false;
  QString why;
  QString bound;
  // The lambda writes to locals by reference, which holds because this thread waits until it is
  // done. The thread has been running since the constructor, so the call is served.
  QMetaObject::invokeMethod(
      handshakes_, [&] { ok = handshakes_->listen(where, &why, &bound); }, Qt::BlockingQueuedConnection);
  if (!ok) {
    *error = why;
    return false;
  }
  bound_ = bound;
  return true;
}

// Runs in the endpoint's thread, where the socket has already been moved. The stream takes
// ownership of the socket.
void RemoteEndpoint::onAuthenticated(QSslSocket *socket) {
  const QString peer = QStringLiteral("tcp:") +
                       platform::ole::HostPortText(socket->peerAddress().toString(), socket->peerPort());
  auto *stream = new platform::ole::TlsStream(std::unique_ptr<QSslSocket>(socket), peer);
  stream->setCloseTimeout(closeTimeoutMs_);
  // Connected before the stream is handed out, so its place is given back however early the
  // receiver destroys it. With handshakes_ as context the decrement runs in that thread and is
  // dropped once handshakes_ is gone.
  connect(stream, &QObject::destroyed, handshakes_, [h = handshakes_] { h->streamEnded(); });
  Q_EMIT newStream(stream);
}

}  // namespace quornasrv
