#pragma once

#include <QObject>
#include <functional>

// A signal to wait on for state that callbacks change (QSignalSpy waits for signals, not for values):
// whatever records an event calls notify(), and a waiting test looks again each time.
class Changes : public QObject {
  Q_OBJECT
 public:
  void notify() { Q_EMIT changed(); }
  // Runs the event loop until done() holds, woken by each notify(); false when the deadline passes first.
  bool waitUntil(const std::function<bool()> &done, int timeoutMs);

 Q_SIGNALS:
  void changed();
};
