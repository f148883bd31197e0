#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <csignal>

// The build's device simulator, started in the test's own XDG folders (a TestEnv must exist), its ready
// line waited for by signal, stopped by its pid. It removes nothing: its links are its own to clean up.
class MbsimProcess : public QObject {
  Q_OBJECT
 public:
  static constexpr int kDeadlineMs = 10000;

  MbsimProcess();
  ~MbsimProcess() override;
  MbsimProcess(const MbsimProcess &) = delete;
  MbsimProcess &operator=(const MbsimProcess &) = delete;

  // Starts it and waits for "READY COMn /dev/pts/N"; false, with the reason in error(), when it ended
  // before, printed something else first or did not get ready in time.
  bool start(const QStringList &args, int timeoutMs = kDeadlineMs);
  // Waits for it to end by itself (a refused start, --help); false at the deadline.
  bool waitEnded(int timeoutMs = kDeadlineMs);
  // Sends the signal to its pid and waits for it to end; false (and a SIGKILL) when it outlives the deadline.
  bool stop(int signal = SIGTERM, int timeoutMs = kDeadlineMs);

  bool running() const { return process_.state() != QProcess::NotRunning; }
  qint64 pid() const { return process_.processId(); }
  QString portName() const { return portName_; }
  QString devicePath() const { return devicePath_; }
  int exitCode() const { return process_.exitCode(); }
  QProcess::ExitStatus exitStatus() const { return process_.exitStatus(); }
  // Its standard output and its standard error (the frame log of --verbose), as far as they arrived.
  const QByteArray &output() const { return output_; }
  const QByteArray &log() const { return log_; }
  // Why start() failed, with what the simulator said.
  QString error() const { return error_; }

 Q_SIGNALS:
  // The ready line came, something else came first, or the process ended.
  void settled();

 private:
  void read();
  void settle(const QString &error);

  QProcess process_;
  QByteArray output_;
  QByteArray log_;
  QString portName_;
  QString devicePath_;
  QString error_;
  bool settled_ = false;
};
