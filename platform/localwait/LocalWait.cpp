#include "LocalWait.h"

namespace platform {

LocalWait::LocalWait(int timeoutMs) {
  if (timeoutMs < 0) return;
  deadline_.setSingleShot(true);
  QObject::connect(&deadline_, &QTimer::timeout, &loop_, [this] {
    if (code_) return;
    code_ = kDeadline;
    if (running_) loop_.exit(kDeadline);
  });
  deadline_.start(timeoutMs);
}

void LocalWait::finish(int code) {
  if (code_) return;
  code_ = code;
  deadline_.stop();
  // Before exec() the code alone ends it; waking the dispatcher then would only cost the outer loop a pass.
  if (running_) loop_.exit(code);
}

int LocalWait::exec() {
  if (!code_ && !running_) {
    running_ = true;
    loop_.exec(QEventLoop::ExcludeUserInputEvents);
    running_ = false;
  }
  deadline_.stop();
  return code_.value_or(kDone);
}

void LocalWait::guarded(const std::function<void()> &step) {
  if (stepping_) {
    stepAgain_ = true;
    return;
  }
  stepping_ = true;
  do {
    stepAgain_ = false;
    step();
  } while (stepAgain_);
  stepping_ = false;
}

}  // namespace platform
