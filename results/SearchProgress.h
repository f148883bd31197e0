#pragma once

#include <QHash>
#include <QString>
#include <QtGlobal>

// Where a sweep stands, with what its speed boxes hold now. The sweep walks ports, then speeds from the
// lower one (read when a port starts) up to the upper one (read before each next speed), then addresses.
struct SweepPlace {
  int ports = 0;          // ports of this search
  int portIndex = 0;      // the port being searched
  int addresses = 0;      // length of the address list
  int addressesDone = 0;  // addresses asked at this port and speed so far
  int speedIndex = 0;     // the speed being searched
  int lowerSpeed = 0;     // lower speed box now
  int upperSpeed = 0;     // upper speed box now
};

// Requests the sweep still makes from this place when nothing ends it early.
qint64 RequestsLeft(const SweepPlace &place);

// "45 с", "3 мин", "1 ч 5 м": short enough for the status bar.
QString ShortDuration(qint64 ms);
// "1:05:09".
QString LongDuration(qint64 ms);

// The count of requests done out of the total, and the time left, for one search at a time. Times are
// milliseconds of one monotonic clock, given by the caller.
class SearchProgress {
 public:
  // A search starts with this many requests ahead.
  void Start(qint64 now, qint64 requestsLeft);
  void RequestSent(qint64 now);
  // A result came for the request sent last, at this speed; requestsLeft is counted after it.
  void RowDone(qint64 now, int speedIndex, bool found, qint64 requestsLeft);
  void Finish(qint64 now);

  bool Started() const { return FStarted; }
  bool Running() const { return FRunning; }
  qint64 Done() const { return FDone; }
  qint64 Total() const { return FDone + FLeft; }
  qint64 Found() const { return FFound; }
  qint64 ElapsedMs() const { return FLastTime - FStartTime; }
  // The requests left times the average time of one at the current speed; -1 until three at this speed
  // have been timed.
  qint64 LeftMs() const;

  // The panel's text: empty before the first search, "123/4940 3 мин" during one, "4940 за 1 ч 2 м"
  // after it.
  QString Text() const;
  // The long form for the tooltip: done, total, found, elapsed, left.
  QString LongText() const;

  static constexpr int kTimedBeforeEstimate = 3;

 private:
  struct Timing {
    qint64 totalMs = 0;
    int count = 0;
  };

  bool FStarted = false;
  bool FRunning = false;
  qint64 FDone = 0;
  qint64 FLeft = 0;
  qint64 FFound = 0;
  qint64 FStartTime = 0;
  qint64 FLastTime = 0;
  // Send time of the request in flight, or -1.
  qint64 FSentAt = -1;
  int FSpeedIndex = -1;
  QHash<int, Timing> FTimings;
};
