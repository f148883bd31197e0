#pragma once

// SIGTERM, SIGINT and SIGHUP as an event of the program's loop, so that a program stopped by a signal
// leaves the way it leaves by itself; SIGPIPE is ignored, so a reader or peer that went away costs only
// its write. Make it before the program starts a thread: threads inherit the blocked signals, and the
// signals then arrive only through the descriptor.

#include <QString>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace platform {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals &) = delete;
  StopSignals &operator=(const StopSignals &) = delete;

  // False, with the system's reason, when the signals could not be turned into a descriptor.
  bool isValid() const { return fd_ >= 0; }
  const QString &errorText() const { return error_; }

  // Calls stop from the event loop for each stop signal; needs the QCoreApplication.
  void watch(std::function<void()> stop);

 private:
  int fd_ = -1;
  QString error_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace platform
