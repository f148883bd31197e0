/*
 * Finds, starts and connects to the server object behind a client component, and brings its
 * notifications to the component. GetServer() tries the in-process class table first, then a
 * remote machine, then the local socket, where it may launch the registered program and wait for
 * its socket to appear. StartAhead() does the launch early, so that a later GetServer() finds the
 * server already listening. Notifications pass from an EventSink per object through RunHandler(),
 * which keeps handler exceptions out of the event loop.
 */
#include "OleServer.h"

#include <sys/syscall.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QPointer>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QtDebug>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>

#include "ClassReg.h"
#include "ClassTable.h"
#include "LocalWait.h"
#include "RemoteDispatch.h"
#include "RemoteMachine.h"

namespace platform::ole {

namespace {

constexpr int kConnectTimeoutMs = 1000;

// Whether a started server process still runs (a zombie no longer does). Only used where the kernel
// gives no process descriptor to wait on.
bool ProcessAlive(qint64 pid) {
  // To kill(), zero or a negative number means a process group, not one process.
  if (pid <= 0) return false;
  // Signal 0 only tests for existence. Any error but ESRCH, such as a lack of permission, still
  // means the process is there.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return true;
  const QByteArray line = stat.readAll();
  // The program name stands in parentheses and may itself hold one, so the last ")" counts: in
  // "123 (a) b) Z 1" the state letter Z is two characters after it.
  const qsizetype close = line.lastIndexOf(')');
  return close < 0 || close + 2 >= line.size() || line.at(close + 2) != 'Z';
}

// A descriptor that becomes readable when the process ends. The started server is not our child
// (it is started detached), so there is no SIGCHLD for it.
class ProcessExitWatch {
 public:
  explicit ProcessExitWatch(qint64 pid) {
#ifdef SYS_pidfd_open
    fd_ = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    // ESRCH means the process ended before it could be watched. Any other error leaves both fields
    // unset, and Available() then returns false.
    if (fd_ < 0) gone_ = errno == ESRCH;
#else
    Q_UNUSED(pid);
#endif
  }
  ~ProcessExitWatch() {
    // The notifier must go before its descriptor is closed, or it would watch a closed number.
    notifier_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  ProcessExitWatch(const ProcessExitWatch &) = delete;
  ProcessExitWatch &operator=(const ProcessExitWatch &) = delete;

  // False when the kernel cannot tell: the caller checks by other means.
  bool Available() const {
    return fd_ >= 0 || gone_;
  }
  bool AlreadyGone() const {
    return gone_;
  }
  void Stop() {
    notifier_.reset();
  }

  template <typename F>
  void OnExit(F &&f) {
    // Nothing is reported for a process that was gone from the start; the caller has to ask
    // AlreadyGone().
    if (fd_ < 0) return;
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this, f] {
      // The descriptor stays readable once the process has ended, so an enabled notifier would
      // fire again and again.
      notifier_->setEnabled(false);
      f();
    });
  }

 private:
  int fd_ = -1;
  bool gone_ = false;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace

// The cast makes a negative status print as its 32-bit pattern: -2147418113 gives 0x8000FFFF, and
// 5 is padded to 0x00000005.
QString HexStatus(HRESULT status) {
  return QStringLiteral("0x") +
         QString::number(static_cast<quint32>(status), 16).rightJustified(8, QLatin1Char('0')).toUpper();
}

QString LocalServerSocketPath() {
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) +
         QStringLiteral("/quorna/quornasrv.sock");
}

// Attached to one server object. Objects that notify from inside their own calls (in-process ones) are
// handled through the event loop; a RemoteDispatch already delivers from there.
class TOleServer::EventSink final : public IEventSink, public std::enable_shared_from_this<EventSink> {
 public:
  EventSink(TOleServer *owner, bool queued) : owner_(owner), queued_(queued) {}

  void Invoke(int dispId, const QVariantList &params) override {
    if (!active_) return;
    if (!queued_) {
      owner_->DeliverEvent(dispId, params);
      return;
    }
    // The queued call holds the sink weakly and has the owner as its context: it does nothing if
    // the sink is gone, and Qt drops it if the owner is destroyed.
    std::weak_ptr<EventSink> weak = weak_from_this();
    QMetaObject::invokeMethod(
        owner_,
        [weak, dispId, params] {
          // Tested again on delivery, because the sink may have been deactivated after the call
          // was queued.
          if (auto self = weak.lock(); self && self->active_) self->owner_->DeliverEvent(dispId, params);
        },
        Qt::QueuedConnection);
  }

  void LinkLost(const QString &why) override {
    if (active_) owner_->DeliverLinkLost(why);
  }

  void Deactivate() { active_ = false; }

 private:
  TOleServer *owner_;
  bool queued_;
  bool active_ = true;
};

TOleServer::TOleServer(QObject *owner) : QObject(owner) {}

// The server objects know the sinks by plain pointer, so each one still living must let go of its
// sink before the list frees it.
TOleServer::~TOleServer() {
  for (Attachment &a : FAttachments) {
    a.sink->Deactivate();
    if (auto obj = a.object.lock()) obj->Unadvise(a.sink.get());
  }
}

void TOleServer::Loaded() {
  if (FAutoConnect && FConnectKind != ckAttachToInterface) Connect();
}

const TServerData &TOleServer::ServerData() {
  if (!FServerDataSet) {
    InitServerData();
    FServerDataSet = true;
  }
  return FServerData;
}

void TOleServer::ConnectEvents(const DispatchPtr &obj) {
  if (!obj) return;
  // One sink per object, compared by address: a second one would deliver every notification twice.
  const bool attached = std::any_of(FAttachments.begin(), FAttachments.end(),
                                    [&](const Attachment &a) { return a.raw == obj.get(); });
  if (attached) return;
  const bool queued = dynamic_cast<IEventLoopSource *>(obj.get()) == nullptr;
  auto sink = std::make_shared<EventSink>(this, queued);
  obj->Advise(sink.get());
  FAttachments.push_back(Attachment{obj, obj.get(), std::move(sink)});
}

void TOleServer::DisconnectEvents(const DispatchPtr &obj) {
  if (!obj) return;
  const auto it = std::find_if(FAttachments.begin(), FAttachments.end(),
                               [&](const Attachment &a) { return a.raw == obj.get(); });
  if (it == FAttachments.end()) return;
  // Taken out of the list before Unadvise, so code that runs during that call no longer finds it;
  // the local copy keeps the sink alive until the call returns.
  Attachment a = std::move(*it);
  FAttachments.erase(it);
  // Notifications already on their way from this object are dropped too.
  a.sink->Deactivate();
  obj->Unadvise(a.sink.get());
}

void TOleServer::DeliverEvent(int dispId, const QVariantList &params) {
  RunHandler([&] { InvokeEvent(dispId, params); });
}

void TOleServer::DeliverLinkLost(const QString &why) {
  RunHandler([&] { LinkLost(why); });
}

void TOleServer::RunHandler(const std::function<void()> &handler) {
  // A handler may delete this component. The guard is then null, and the error goes to the log
  // instead of through a member that no longer exists.
  QPointer<TOleServer> guard(this);
  try {
    handler();
  } catch (...) {
    if (guard && FEventErrorHandler)
      FEventErrorHandler(std::current_exception());
    else
      qCritical().noquote() << "error in a notification handler:"
                            << platform::ErrorText(std::current_exception());
  }
}

// Reads the state the link already knows, while LinkAliveNow() probes it. Anything but a
// RemoteDispatch has no link to lose and counts as alive, and so does a null object.
bool TOleServer::LinkAlive(const DispatchPtr &obj) {
  const auto *remote = dynamic_cast<const RemoteDispatch *>(obj.get());
  return !remote || remote->IsConnected();
}

bool TOleServer::LinkAliveNow(const DispatchPtr &obj) {
  auto *remote = dynamic_cast<RemoteDispatch *>(obj.get());
  return !remote || remote->Probe();
}

// Launches the server without waiting for it and calls ready once its socket file appears. Every
// obstacle just ends the attempt silently, since the first real use goes through the same steps
// and throws a proper error.
void TOleServer::StartAhead(std::function<void()> ready) {
  // Only the kind that may both join and start a shared local server gains from this. A watch
  // already set means a start is under way, so a second process is not launched.
  if (FConnectKind != ckRunningOrNew || !FRemoteMachineName.isEmpty() || FAheadWatch) return;
  const TServerData &d = ServerData();
  if (FClassTable && FClassTable->IsRegistered(d.ClassID)) return;
  const QString socketPath = LocalServerSocketPath();
  // A socket there is a running server, or one leaving: the first use connects or starts anew.
  if (QFileInfo::exists(socketPath)) return;
  std::optional<platform::classreg::Registration> reg;
  try {
    reg = platform::classreg::Find(d.ClassID);
  } catch (...) {
    return;  // an unreadable registration: the first use reports it
  }
  if (!reg) return;
  const QFileInfo program(reg->localServer);
  if (!program.isAbsolute() || !program.isFile() || !program.isExecutable()) return;
  const QString folder = QFileInfo(socketPath).absolutePath();
  if (!QFileInfo(folder).isDir() && QDir().mkpath(folder))
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  // Set before the launch, so the socket cannot appear unseen.
  auto watch = std::make_unique<QFileSystemWatcher>();
  if (!watch->addPath(folder)) return;
  connect(watch.get(), &QFileSystemWatcher::directoryChanged, this,
          [this, socketPath, ready = std::move(ready)] {
            if (!QFileInfo::exists(socketPath)) return;
            // Once is enough; the watch goes after this signal.
            QObject *seen = FAheadWatch.release();
            seen->disconnect(this);
            seen->deleteLater();
            if (ready) ready();
          });
  QProcess process;
  process.setProgram(program.absoluteFilePath());
  process.setArguments({QStringLiteral("--embedding")});
  process.setStandardInputFile(QProcess::nullDevice());
  if (!process.startDetached()) return;
  // Stored only after a successful start, so a failed one can be tried again. The handler above
  // releases this member, but it runs from the event loop and so cannot come before this line.
  FAheadWatch = std::move(watch);
}

DispatchPtr TOleServer::GetServer() {
  FGettingServer = true;
  // Clears the flag on every way out, exceptions included.
  struct Done {
    bool &flag;
    ~Done() { flag = false; }
  } done{FGettingServer};
  const TServerData &d = ServerData();
  if (FConnectKind == ckAttachToInterface) return nullptr;
  if (FClassTable) {
    // A factory that gives no object does not end the search; it goes on to a real server.
    if (DispatchPtr obj = FClassTable->Create(d.ClassID)) return obj;
  }
  // A machine name wins over the local connect kinds, even ckRunningInstance.
  if (!FRemoteMachineName.isEmpty() || FConnectKind == ckRemote) return ConnectRemote();
  const QString shared = LocalServerSocketPath();
  switch (FConnectKind) {
    case ckRunningInstance:
      return ConnectRunning(shared);
    // A private server gets its own socket beside the shared one, named by process id and the
    // first 12 hex digits of a new UUID, as in quornasrv-4321-0123456789ab.sock. Other clients
    // looking at the shared path don't find it.
    case ckNewInstance: {
      const QString dir = QFileInfo(shared).absolutePath();
      QDir().mkpath(dir);
      QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
      const QString own = QStringLiteral("%1/quornasrv-%2-%3.sock")
                              .arg(dir)
                              .arg(QCoreApplication::applicationPid())
                              .arg(QUuid::createUuid().toString(QUuid::Id128).left(12));
      return StartAndConnect(own, {QStringLiteral("--embedding"), QStringLiteral("--socket"), own});
    }
    default:
      try {
        if (DispatchPtr obj = ConnectRunning(shared)) return obj;
      } catch (const EOleSysError &e) {
        // A server on its way out closes at once; a new one is started instead.
        if (e.ErrorCode() != RPC_E_DISCONNECTED) throw;
      }
      return StartAndConnect(shared, {QStringLiteral("--embedding")});
  }
}

// Null means nothing accepted the connection, which the default kind takes as a reason to start a
// server. A failure after connecting can throw instead.
DispatchPtr TOleServer::ConnectRunning(const QString &socketPath) {
  QString error;
  std::unique_ptr<LinkStream> t = ConnectLocalSocket(socketPath, kConnectTimeoutMs, &error);
  if (!t) return nullptr;
  const TServerData &d = ServerData();
  return RemoteDispatch::Open(std::move(t), d.ClassID, {FCallTimeout, {d.IntfIID, d.EventIID}, 0, 0});
}

// Checks the registration, launches the program, waits until its socket accepts, and only then
// opens the object. It returns an object or throws, with a separate message for each cause.
DispatchPtr TOleServer::StartAndConnect(const QString &socketPath, const QStringList &arguments) {
  const TServerData &d = ServerData();
  const QString clsid = d.ClassID.toString(QUuid::WithBraces).toUpper();
  const auto reg = platform::classreg::Find(d.ClassID);
  if (!reg) {
    throw EOleSysError(
        QStringLiteral("the server class %1 is not registered: no file Quorna/classes/%2 in the "
                       "data folders")
            .arg(clsid, platform::classreg::FileNameOf(d.ClassID)),
        REGDB_E_CLASSNOTREG);
  }
  const QString program = reg->localServer;
  if (program.isEmpty())
    throw EOleSysError(QStringLiteral("the registration %1 names no LocalServer").arg(reg->file),
                       REGDB_E_CLASSNOTREG);
  const QFileInfo info(program);
  // A relative path would depend on the folder the client happens to run in.
  if (!info.isAbsolute()) {
    throw EOleSysError(QStringLiteral("the server program %1 (registered in %2) is not an absolute path")
                           .arg(program, reg->file),
                       CO_E_SERVER_EXEC_FAILURE);
  }
  if (!info.exists()) {
    throw EOleSysError(
        QStringLiteral("the server program %1 (registered in %2) does not exist").arg(program, reg->file),
        CO_E_SERVER_EXEC_FAILURE);
  }
  if (!info.isFile() || !info.isExecutable()) {
    throw EOleSysError(QStringLiteral("the server program %1 (registered in %2) is not an executable file")
                           .arg(program, reg->file),
                       CO_E_SERVER_EXEC_FAILURE);
  }
  // Watched before the start, so the socket appearing cannot be missed.
  const QString folder = QFileInfo(socketPath).absolutePath();
  if (!QFileInfo(folder).isDir() && QDir().mkpath(folder))
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  QFileSystemWatcher watcher;
  if (!watcher.addPath(folder))
    qWarning().noquote() << "cannot watch" << folder
                         << "for the server's socket; it is tried at the deadline";
  QProcess process;
  process.setProgram(program);
  process.setArguments(arguments);
  process.setStandardInputFile(QProcess::nullDevice());
  qint64 pid = 0;
  if (!process.startDetached(&pid)) {
    throw EOleSysError(
        QStringLiteral("cannot start the server program %1: %2").arg(program, process.errorString()),
        CO_E_SERVER_EXEC_FAILURE);
  }
  ProcessExitWatch exitWatch(pid);
  // Counted from the launch, so the checks above take nothing from the server's time.
  const QDeadlineTimer deadline(FStartTimeout);
  const auto open = [&](std::unique_ptr<LinkStream> t) {
    return RemoteDispatch::Open(std::move(t), d.ClassID, {FCallTimeout, {d.IntfIID, d.EventIID}, 0, 0});
  };

  // The server creates its socket file when it listens: each change in the folder is a moment to try.
  std::unique_ptr<LinkStream> stream;
  // A process already gone gets no exit notice, so the first check below must know of it.
  bool exited = exitWatch.AlreadyGone();
  {
    LocalWait wait(int(std::max<qint64>(0, deadline.remainingTime())));
    const auto attempt = [&] {
      if (stream) return;
      QString error;
      stream = ConnectLocalSocket(socketPath, kConnectTimeoutMs, &error);
      // The slower look at the process is needed only where no descriptor reports its end.
      if (!stream && !exitWatch.Available() && !ProcessAlive(pid)) exited = true;
    };
    // Connecting runs its own short event loop; a change seen meanwhile is one more try afterwards.
    const auto check = [&] {
      wait.guarded(attempt);
      if (stream || exited) wait.finish();
    };
    QObject::connect(&watcher, &QFileSystemWatcher::directoryChanged, wait.context(), check);
    // The exit leads to one more attempt before the wait ends, because another server may hold the
    // socket by now.
    exitWatch.OnExit([&] {
      exited = true;
      check();
    });
    // The socket may have appeared before the loop runs, and then no further change in the folder
    // would report it.
    check();
    // At the deadline, one last try.
    if (wait.exec() == LocalWait::kDeadline) wait.guarded(attempt);
    // Opening waits for the greeting in an event loop of its own: nothing here may fire during it.
    exitWatch.Stop();
  }

  // It may have left because another one took the socket first; then that one answered above.
  if (stream) return open(std::move(stream));
  // An early exit is reported as such, without waiting for the deadline.
  if (exited) {
    throw EOleSysError(QStringLiteral("the server program %1 exited before it accepted connections on %2")
                           .arg(program, socketPath),
                       CO_E_SERVER_EXEC_FAILURE);
  }
  // The timeout is kept in milliseconds and shown in seconds: 2500 reads as 2.5 s.
  throw EOleSysError(QStringLiteral("the server program %1 did not accept connections on %2 within %3 s")
                         .arg(program, socketPath)
                         .arg(FStartTimeout / 1000.0),
                     CO_E_SERVER_EXEC_FAILURE);
}

DispatchPtr TOleServer::ConnectRemote() {
  const TServerData &d = ServerData();
  return ConnectRemoteServer(FRemoteMachineName, d.ClassID, {d.IntfIID, d.EventIID}, FRemoteTimeout,
                             FCallTimeout);
}

}  // namespace platform::ole
