/*
 * Prepares the surroundings of a measured run and takes its readings: a throwaway home, a
 * registered server, simulated lines, CPU clocks and a wait that sleeps. PrivateHome has to come
 * first, because the programs started by RegisterServer and StartLine inherit the XDG variables it
 * sets. The returned objects own what they stand for: the folder goes with its QTemporaryDir, the
 * simulator with its Line.
 */
#include "BenchLines.h"

#include <sys/socket.h>
#include <time.h>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLocalSocket>
#include <QTimer>

#include "OleServer.h"

std::unique_ptr<QTemporaryDir> PrivateHome(const QString &name) {
  // Everything of this run lives in a folder of its own: settings, registration, sockets, port links.
  auto home =
      std::make_unique<QTemporaryDir>(QDir::tempPath() + QLatin1Char('/') + name + QStringLiteral("-XXXXXX"));
  for (const char *sub : {"/config", "/data", "/run"}) QDir().mkpath(home->path() + QLatin1String(sub));
  // The XDG rules want the runtime folder open to its owner only, mode 0700.
  QFile::setPermissions(home->path() + QStringLiteral("/run"),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  qputenv("XDG_CONFIG_HOME", (home->path() + QStringLiteral("/config")).toUtf8());
  qputenv("XDG_DATA_HOME", (home->path() + QStringLiteral("/data")).toUtf8());
  // No nodata folder is made, so lookups there find nothing and do not fall back to the system's
  // data folders.
  qputenv("XDG_DATA_DIRS", (home->path() + QStringLiteral("/nodata")).toUtf8());
  qputenv("XDG_RUNTIME_DIR", (home->path() + QStringLiteral("/run")).toUtf8());
  return home;
}

QString Program(const QString &relative) {
  // The running program sits one folder below the build's top. The application object must exist
  // by now.
  return QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/..")).absoluteFilePath(relative);
}

bool RegisterServer() {
  QProcess reg;
  reg.start(Program(QStringLiteral("quornasrv/quornasrv")), {QStringLiteral("--register")});
  // The exit code means something only after a normal exit, so the status is checked before it.
  return reg.waitForFinished(15000) && reg.exitStatus() == QProcess::NormalExit && reg.exitCode() == 0;
}

qint64 ServerPid() {
  QLocalSocket s;
  s.connectToServer(platform::ole::LocalServerSocketPath());
  if (!s.waitForConnected(3000)) return -1;
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel itself gives the pid of the listening side, so no message has to be exchanged with
  // the server.
  if (::getsockopt(int(s.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return cred.pid;
}

double ProcessCpuMs(qint64 pid) {
  clockid_t clock = CLOCK_PROCESS_CPUTIME_ID;
  // Pid 0 skips the lookup and keeps this process's own clock.
  if (pid != 0 && ::clock_getcpuclockid(pid_t(pid), &clock) != 0) return 0;
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return 0;
  return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

// Runs the event loop until done() holds, or the deadline. Each pass sleeps until an event comes (the
// timed processEvents would spin, and its CPU would be counted as the window's); the timer wakes the last.
bool WaitUntil(const std::function<bool()> &done, int timeoutMs) {
  QElapsedTimer t;
  t.start();
  QTimer deadline;
  deadline.setSingleShot(true);
  deadline.setTimerType(Qt::PreciseTimer);
  while (!done()) {
    const qint64 left = timeoutMs - t.elapsed();
    // done() is tested before the time, so a condition that already holds succeeds even with a
    // timeout of 0.
    if (left < 0) return false;
    // The loop gives up only once left is below 0, hence the extra ms: with 40 of 100 ms gone, the
    // timer is set to 61.
    if (!deadline.isActive()) deadline.start(int(left) + 1);
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

std::unique_ptr<Line> StartLine(const QString &port, int baud, const QStringList &devices, bool wireTime) {
  auto l = std::make_unique<Line>();
  l->port = port;
  l->baud = baud;
  l->process = std::make_unique<QProcess>();
  l->process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  QStringList args{QStringLiteral("--port"), port, QStringLiteral("--speed"), QString::number(baud)};
  if (wireTime) args << QStringLiteral("--wire-time");
  l->process->start(Program(QStringLiteral("mbsim/mbsim")), args + devices);
  // Returning null destroys the Line, and its QProcess kills a simulator that is still running.
  if (!l->process->waitForStarted(10000)) return nullptr;
  QByteArray ready;
  QElapsedTimer t;
  t.start();
  // The ready line may come in pieces, so output is gathered up to the newline.
  while (!ready.contains('\n') && t.elapsed() < 15000) {
    l->process->waitForReadyRead(1000);
    ready += l->process->readAllStandardOutput();
  }
  const QList<QByteArray> words = ready.trimmed().split(' ');
  if (words.size() < 3 || words.at(0) != "READY") return nullptr;
  l->device = QString::fromLocal8Bit(words.at(2));
  return l;
}

speed_t TermiosSpeed(int baud) {
  switch (baud) {
    case 9600:
      return B9600;
    case 115200:
      return B115200;
    default:
      return B19200;
  }
}
