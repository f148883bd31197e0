#pragma once

// Timing finer than a QTimer's: the monotonic clock in nanoseconds, and a one-shot alarm at a point of it.

#include <QSocketNotifier>
#include <QtGlobal>
#include <memory>

namespace modbus {

// CLOCK_MONOTONIC, the clock QElapsedTimer reads on Linux.
qint64 MonotonicNs();

// A QTimer counts whole milliseconds from whenever it is started, and a sleep of t may overrun by t/1000:
// an answer time would end up to a millisecond early or a few late. The kernel keeps this one to some tens
// of microseconds. Its notifier fires when it rings; the owner then calls take().
class Alarm {
 public:
  Alarm();
  ~Alarm();
  Alarm(const Alarm &) = delete;
  Alarm &operator=(const Alarm &) = delete;

  // Null when the system gave no timer; the owner then counts milliseconds.
  QSocketNotifier *notifier() const { return notifier_.get(); }
  // Rings once at that point of MonotonicNs(), at once when it has passed; false without a timer.
  bool startAt(qint64 monotonicNs);
  void stop();
  // After it rang: clears it.
  void take();

 private:
  int fd_ = -1;
  bool armed_ = false;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace modbus
