/*
 * Runs ser2net as a child process on a loopback port and tells when it is ready for connections.
 * start() picks a port, writes a configuration for it, launches the program and polls the kernel's
 * socket table, in up to three rounds under one deadline. stop() and the destructor send SIGTERM
 * first and kill the process only if it stays. The output collects in one buffer that start()
 * clears, so it spans the rounds of one start.
 */
#include "Ser2netProcess.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QStandardPaths>
#include <QTimer>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

namespace {

// A loopback port nobody listens on now. ser2net binds it a moment later; start() retries if another
// program took it in between.
quint16 FreeLoopbackPort() {
  // Binding to port 0 makes the system choose a free port, which getsockname() reads back. The
  // socket never listens, and a failure gives 0.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  quint16 port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

}  // namespace

QString Ser2netProcess::program() {
  QString path = QStandardPaths::findExecutable(QStringLiteral("ser2net"));
  // The system folders are often not in an ordinary user's PATH, so they are searched second.
  if (path.isEmpty())
    path = QStandardPaths::findExecutable(QStringLiteral("ser2net"),
                                          {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
  return path;
}

Ser2netProcess::~Ser2netProcess() {
  if (!running()) return;
  ::kill(pid_t(pid()), SIGTERM);
  if (!process_.waitForFinished(kDeadlineMs)) {
    process_.kill();
    process_.waitForFinished(kDeadlineMs);
  }
}

QString Ser2netProcess::address() const {
  return QStringLiteral("%1://127.0.0.1:%2").arg(options_.rfc2217 ? "rfc2217" : "tcp").arg(port_);
}

QByteArray Ser2netProcess::log() {
  // readAll() empties the process's buffer, so the text is added to what earlier calls collected.
  log_ += process_.readAll();
  return log_;
}

bool Ser2netProcess::listening() const {
  // The kernel's table of TCP sockets: local address 0100007F:<port, hex>, state 0A (LISTEN). Looking
  // there does not connect, so ser2net does not open the device before the test does.
  QFile table(QStringLiteral("/proc/net/tcp"));
  if (!table.open(QIODevice::ReadOnly)) return false;
  const QByteArray local = "0100007F:" + QByteArray::number(port_, 16).toUpper().rightJustified(4, '0');
  for (const QByteArray &line : table.readAll().split('\n')) {
    const QList<QByteArray> f = line.simplified().split(' ');
    // Field 1 is the local address, 2 the remote one and 3 the state.
    if (f.size() > 3 && f[1] == local && f[3] == "0A") return true;
  }
  return false;
}

bool Ser2netProcess::start(const Options &options, int timeoutMs) {
  error_.clear();
  log_.clear();
  options_ = options;
  if (program().isEmpty()) {
    error_ = QStringLiteral("ser2net is not installed");
    return false;
  }
  if (!dir_.isValid()) {
    error_ = QStringLiteral("no temporary folder");
    return false;
  }
  const QDeadlineTimer deadline(timeoutMs);
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A new port for each round, as the last one may have been taken by another program.
    port_ = FreeLoopbackPort();
    const QString accepter =
        QStringLiteral("%1%2,127.0.0.1,%3")
            .arg(options.rfc2217 ? "telnet(rfc2217)," : "", options.smallSegments ? "tcp(nodelay)" : "tcp")
            .arg(port_);
    QByteArray yaml =
        "connection: &gateway\n"
        "  accepter: " +
        accepter.toUtf8() +
        "\n"
        "  connector: serialdev," +
        options.device.toUtf8() + "," + options.line.toUtf8() +
        ",local\n"
        "  options:\n"
        "    max-connections: " +
        QByteArray::number(options.maxConnections) +
        "\n"
        "    kickolduser: " +
        (options.kickOldUser ? "true" : "false") + "\n";
    if (options.smallSegments) yaml += "    chardelay: false\n";
    const QString config = dir_.filePath(QStringLiteral("ser2net.yaml"));
    QFile f(config);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(yaml) != yaml.size()) {
      error_ = QStringLiteral("cannot write %1").arg(config);
      return false;
    }
    f.close();
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(program(), {QStringLiteral("-n"), QStringLiteral("-d"), QStringLiteral("-c"), config,
                               QStringLiteral("-P"), dir_.filePath(QStringLiteral("ser2net.pid"))});
    if (!process_.waitForStarted(int(deadline.remainingTime()))) {
      // No retry here: another port would not help a program that cannot be launched.
      error_ = QStringLiteral("ser2net did not start: ") + process_.errorString();
      return false;
    }
    // Wait for the listening socket or the end of the process, whichever comes first.
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(10);
    connect(&poll, &QTimer::timeout, &loop, [&] {
      if (listening() || deadline.hasExpired()) loop.quit();
    });
    connect(&process_, &QProcess::finished, &loop, &QEventLoop::quit);
    poll.start();
    // Checked before entering the loop, because a process that ended before finished() was
    // connected would no longer quit it, and the wait would last until the deadline.
    if (!listening() && running()) loop.exec();
    // Both are asked again: if the process has ended, a listener on this port belongs to some
    // other program.
    if (running() && listening()) return true;
    if (running()) {
      // Still running here means that the deadline passed. stop() comes before the message, so
      // that log() holds the last output too.
      stop();
      error_ = QStringLiteral("ser2net did not listen on port %1 within %2 ms; it said: %3")
                   .arg(port_)
                   .arg(timeoutMs)
                   .arg(QString::fromLocal8Bit(log()));
      return false;
    }
    // An early end, such as after a lost race for the port, leads to the next round; error_ keeps
    // the reason of the latest one.
    error_ = QStringLiteral("ser2net ended (exit code %1); it said: %2")
                 .arg(process_.exitCode())
                 .arg(QString::fromLocal8Bit(log()));
    if (deadline.hasExpired()) break;
  }
  return false;
}

// Also true when nothing was running. Each of the two waits gets the whole timeout, so a process
// that ignores SIGTERM can take up to twice timeoutMs.
bool Ser2netProcess::stop(int timeoutMs) {
  if (!running()) return true;
  log();
  ::kill(pid_t(pid()), SIGTERM);
  if (process_.waitForFinished(timeoutMs)) {
    log();
    return true;
  }
  ::kill(pid_t(pid()), SIGKILL);
  process_.waitForFinished(timeoutMs);
  return false;
}
