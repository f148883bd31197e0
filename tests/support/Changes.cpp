/*
 * Waits for a condition by testing done() ahead of the deadline, so even a zero timeout tests it
 * once.
 */
#include "Changes.h"

#include <QDeadlineTimer>
#include <QSignalSpy>
#include <algorithm>

bool Changes::waitUntil(const std::function<bool()> &done, int timeoutMs) {
  QSignalSpy spy(this, &Changes::changed);
  const QDeadlineTimer deadline(timeoutMs);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    spy.wait(int(std::max<qint64>(1, deadline.remainingTime())));
  }
  return true;
}
