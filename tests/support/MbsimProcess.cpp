/*
 * Runs mbsim as a child process and takes its first output line as the sign that it is ready.
 * start() clears the last run's results, launches the program and waits for settled(). A complete
 * first line, an early end, a failed start or the timeout can each call settle(), and the first
 * call decides the result.
 */
#include "MbsimProcess.h"

#include <sys/types.h>
#include <QSignalSpy>

#include "TestEnv.h"

MbsimProcess::MbsimProcess() {
  process_.setProcessChannelMode(QProcess::SeparateChannels);
  connect(&process_, &QProcess::readyReadStandardOutput, this, &MbsimProcess::read);
  connect(&process_, &QProcess::readyReadStandardError, this,
          [this] { log_ += process_.readAllStandardError(); });
  connect(&process_, &QProcess::finished, this, [this] {
    // Comes before settle(), so a ready line still waiting in the pipe wins over the report of an
    // early end.
    read();
    log_ += process_.readAllStandardError();
    settle(QStringLiteral("mbsim ended (exit code %1) before it was ready").arg(process_.exitCode()));
  });
  connect(&process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
    // Other errors do not settle here: a crash, for one, also emits finished(), which is handled
    // above.
    if (e == QProcess::FailedToStart)
      settle(QStringLiteral("mbsim did not start: ") + process_.errorString());
  });
}

MbsimProcess::~MbsimProcess() {
  // No event loop here: the test object may be half gone.
  disconnect(&process_, nullptr, this, nullptr);
  if (!running()) return;
  ::kill(pid_t(pid()), SIGTERM);
  if (!process_.waitForFinished(kDeadlineMs)) {
    process_.kill();
    process_.waitForFinished(kDeadlineMs);
  }
}

bool MbsimProcess::start(const QStringList &args, int timeoutMs) {
  if (!TestEnv::isolated()) {
    error_ = QStringLiteral("no TestEnv: mbsim would use the user's folders");
    return false;
  }
  output_.clear();
  log_.clear();
  portName_.clear();
  devicePath_.clear();
  error_.clear();
  settled_ = false;
  QSignalSpy settledSpy(this, &MbsimProcess::settled);
  process_.start(TestEnv::program(QStringLiteral("mbsim/mbsim")), args);
  // A failed start can settle inside process_.start(); waiting then would miss the signal and run
  // to the timeout.
  if (settledSpy.isEmpty() && !settledSpy.wait(timeoutMs))
    settle(QStringLiteral("mbsim was not ready within %1 ms").arg(timeoutMs));
  return !portName_.isEmpty();
}

bool MbsimProcess::waitEnded(int timeoutMs) {
  if (!running()) return true;
  QSignalSpy finished(&process_, &QProcess::finished);
  return finished.wait(timeoutMs) || !running();
}

bool MbsimProcess::stop(int signal, int timeoutMs) {
  if (!running()) return true;
  QSignalSpy finished(&process_, &QProcess::finished);
  ::kill(pid_t(pid()), signal);
  if (finished.wait(timeoutMs) || !running()) return true;
  ::kill(pid_t(pid()), SIGKILL);
  finished.wait(timeoutMs);
  // False even though the process was killed: it did not end on the requested signal in time.
  return false;
}

void MbsimProcess::read() {
  output_ += process_.readAllStandardOutput();
  if (settled_) return;
  const qsizetype end = output_.indexOf('\n');
  // The line may arrive in pieces, so an unfinished one waits for the next read.
  if (end < 0) return;
  const QStringList words = QString::fromLocal8Bit(output_.left(end)).trimmed().split(u' ');
  if (words.size() == 3 && words[0] == QLatin1String("READY")) {
    portName_ = words[1];
    devicePath_ = words[2];
    settle({});
  } else {
    settle(QStringLiteral("mbsim printed no ready line"));
  }
}

void MbsimProcess::settle(const QString &error) {
  if (settled_) return;
  settled_ = true;
  if (!error.isEmpty())
    error_ = error + QStringLiteral("; it said: ") + QString::fromLocal8Bit(output_ + log_).right(2000);
  Q_EMIT settled();
}
