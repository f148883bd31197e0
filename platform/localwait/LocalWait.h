#pragma once

#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <functional>
#include <optional>

namespace platform {

// A local event loop that waits for one thing with a deadline, user input held back meanwhile. Whoever sees
// the awaited event calls finish(); the first end counts, also one that comes before exec() (then exec()
// returns at once instead of waiting for a quit that already happened).
class LocalWait {
 public:
  static constexpr int kDone = 0;
  static constexpr int kDeadline = -1;

  // The deadline runs from here; a negative one never comes.
  explicit LocalWait(int timeoutMs);
  LocalWait(const LocalWait &) = delete;
  LocalWait &operator=(const LocalWait &) = delete;

  // Ends the wait with that code (kDone or another not negative one); later ends do not change it.
  void finish(int code = kDone);
  // Ends the wait with that code when the sender emits the signal (its arguments do not matter).
  template <typename Sender, typename Signal>
  void finishOn(const Sender *sender, Signal signal, int code = kDone) {
    QObject::connect(sender, signal, &loop_, [this, code] { finish(code); });
  }
  // Runs the loop until the first end, unless it came already; the end's code. Not re-entered: called from
  // inside its own loop it returns at once, kDone while nothing ended it.
  int exec();
  bool finished() const { return code_.has_value(); }

  // The recursion guard: runs the step now, unless it is running already (its own nested loop saw one more
  // event); then it runs once more when the running one is over.
  void guarded(const std::function<void()> &step);

  // Receiver for connections that must go with the wait.
  QObject *context() { return &loop_; }

 private:
  QEventLoop loop_;
  QTimer deadline_;
  std::optional<int> code_;
  bool running_ = false;
  bool stepping_ = false;
  bool stepAgain_ = false;
};

}  // namespace platform
