#include "LocalEndpoint.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>

#include "LinkStream.h"
#include "ServerLog.h"

namespace quornasrv {

namespace {
// How long to wait for a lock whose holder neither serves nor goes away.
constexpr int kLockWaitMs = 5000;
constexpr int kLockRetryMs = 50;

QString Errno() {
  return QString::fromLocal8Bit(std::strerror(errno));
}

// A folder of ours that only we may enter.
bool PrivateFolder(const QString &dir, bool mayFixMode, QString *error) {
  const QByteArray d = QFile::encodeName(dir);
  if (::mkdir(d.constData(), 0700) != 0 && errno != EEXIST) {
    *error = QStringLiteral("cannot create %1: %2").arg(dir, Errno());
    return false;
  }
  struct stat st {};
  if (::lstat(d.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = QStringLiteral("%1 is not a folder").arg(dir);
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    *error = QStringLiteral("%1 belongs to another user").arg(dir);
    return false;
  }
  if ((st.st_mode & 0777) != 0700 && mayFixMode && ::chmod(d.constData(), 0700) != 0) {
    *error = QStringLiteral("cannot restrict %1: %2").arg(dir, Errno());
    return false;
  }
  return true;
}
}  // namespace

LocalEndpoint::LocalEndpoint(QString socketPath, bool isDefault, QObject *parent)
    : QObject(parent), path_(std::move(socketPath)), isDefault_(isDefault) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  server_.setMaxPendingConnections(64);
  connect(&server_, &QLocalServer::newConnection, this, &LocalEndpoint::onNewConnection);
  retry_.setSingleShot(true);
  connect(&retry_, &QTimer::timeout, this, &LocalEndpoint::attempt);
  connect(&probe_, &QLocalSocket::connected, this, [this] {
    // Not closed here: QLocalSocket emits connected() before it forgets the descriptor it connected with,
    // so a close from this slot closes that number twice, and the second close can take a descriptor
    // another thread has just opened (the lines' thread's wake-up: a server that never ends).
    QMetaObject::invokeMethod(&probe_, &QLocalSocket::abort, Qt::QueuedConnection);
    settle(Outcome::OtherServer, QStringLiteral("another quornasrv already serves %1").arg(path_));
  });
  connect(&probe_, &QLocalSocket::errorOccurred, this, [this](QLocalSocket::LocalSocketError) {
    if (settled_ || probe_.state() == QLocalSocket::ConnectedState) return;
    probe_.abort();
    // The holder is starting up or going away: look again shortly.
    if (waiting_.elapsed() > kLockWaitMs) {
      settle(Outcome::Failed,
             QStringLiteral("%1 is locked, but nobody serves %2").arg(lockPathFor(path_), path_));
      return;
    }
    retry_.start(kLockRetryMs);
  });
}

LocalEndpoint::~LocalEndpoint() {
  if (server_.isListening()) {
    server_.close();
    QFile::remove(path_);
  }
  // The lock goes last, after the socket file: a successor never sees our socket as its own.
  if (lockFd_ >= 0) ::close(lockFd_);
}

QString LocalEndpoint::defaultSocketPath() {
  // The same lookup as the clients', so both sides agree also when XDG_RUNTIME_DIR is unusable.
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) +
         QStringLiteral("/quorna/quornasrv.sock");
}

QString LocalEndpoint::lockPathFor(const QString &socketPath) {
  if (socketPath.endsWith(QLatin1String(".sock"))) return socketPath.chopped(5) + QStringLiteral(".lock");
  return socketPath + QStringLiteral(".lock");
}

void LocalEndpoint::start() {
  waiting_.start();
  QMetaObject::invokeMethod(this, &LocalEndpoint::attempt, Qt::QueuedConnection);
}

void LocalEndpoint::settle(Outcome outcome, const QString &message) {
  if (settled_) return;
  settled_ = true;
  retry_.stop();
  Q_EMIT settled(outcome, message);
}

bool LocalEndpoint::prepareFolder(QString *error) {
  const QString dir = QFileInfo(path_).absolutePath();
  if (isDefault_) return PrivateFolder(dir, true, error);
  // A folder the caller named is used as it is; only a missing one is made, and made private.
  if (QFileInfo(dir).isDir()) return true;
  if (!QDir().mkpath(QFileInfo(dir).absolutePath())) {
    *error = QStringLiteral("cannot create %1").arg(dir);
    return false;
  }
  return PrivateFolder(dir, true, error);
}

void LocalEndpoint::attempt() {
  if (settled_) return;
  QString error;
  if (lockFd_ < 0) {
    if (!prepareFolder(&error)) return settle(Outcome::Failed, error);
    const QByteArray lock = QFile::encodeName(lockPathFor(path_));
    lockFd_ = ::open(lock.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0)
      return settle(Outcome::Failed, QStringLiteral("cannot open %1: %2").arg(lockPathFor(path_), Errno()));
  }
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR)
      return settle(Outcome::Failed, QStringLiteral("cannot lock %1: %2").arg(lockPathFor(path_), Errno()));
    // Someone holds the lock: a live server answers on the socket.
    probe_.abort();
    probe_.connectToServer(path_);
    return;
  }
  if (!listen(&error)) return settle(Outcome::Failed, error);
  qCDebug(lcServer) << "listening on" << path_;
  settle(Outcome::Listening, path_);
}

bool LocalEndpoint::listen(QString *error) {
  const QByteArray p = QFile::encodeName(path_);
  struct stat st {};
  if (::lstat(p.constData(), &st) == 0) {
    // We hold the lock, so a socket here is a dead server's; anything else is not ours to delete.
    if (!S_ISSOCK(st.st_mode)) {
      *error = QStringLiteral("%1 exists and is not a socket").arg(path_);
      return false;
    }
    if (::unlink(p.constData()) != 0) {
      *error = QStringLiteral("cannot replace the stale socket %1: %2").arg(path_, Errno());
      return false;
    }
    qCDebug(lcServer) << "replaced a stale socket" << path_;
  }
  if (!server_.listen(path_)) {
    *error = QStringLiteral("cannot listen on %1: %2").arg(path_, server_.errorString());
    return false;
  }
  if (::lstat(p.constData(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    *error = QStringLiteral("the socket %1 vanished").arg(path_);
    server_.close();
    return false;
  }
  if ((st.st_mode & 0777) != 0600 && ::chmod(p.constData(), 0600) != 0) {
    *error = QStringLiteral("cannot restrict the socket %1: %2").arg(path_, Errno());
    server_.close();
    QFile::remove(path_);
    return false;
  }
  return true;
}

void LocalEndpoint::unpublish() {
  if (server_.isListening()) QFile::remove(path_);
}

bool LocalEndpoint::republish(QString *error) {
  server_.close();
  return listen(error);
}

void LocalEndpoint::onNewConnection() {
  while (QLocalSocket *s = server_.nextPendingConnection()) {
    const QString peer = QStringLiteral("local:%1").arg(s->socketDescriptor());
    s->setParent(nullptr);
    Q_EMIT newStream(new platform::ole::LocalStream(std::unique_ptr<QLocalSocket>(s), peer));
  }
}

}  // namespace quornasrv
