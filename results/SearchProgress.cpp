/*
 * Counts the requests a search still has to make and keeps the tally, timings and estimate behind
 * its short and long progress texts. Start() resets everything; RequestSent() and the RowDone()
 * after it then time one request under its speed, and after Finish() further calls change nothing
 * until the next Start(). Callers pass in the current time.
 */
#include "SearchProgress.h"

#include <algorithm>

qint64 RequestsLeft(const SweepPlace &p) {
  const qint64 addresses = std::max(0, p.addresses);
  const qint64 here = std::max(0, p.addresses - p.addressesDone);
  // Further speeds on this port: the sweep moves on while the speed is below the upper one.
  const qint64 speedsHere = std::max(0, p.upperSpeed - p.speedIndex);
  // Each further port starts at the lower speed and always tries that one.
  const qint64 speedsPerPort = std::max(p.lowerSpeed, p.upperSpeed) - p.lowerSpeed + 1;
  const qint64 portsAfter = std::max(0, p.ports - p.portIndex - 1);
  // With 10 addresses of which 4 are done, speed 2 in a range of 1 to 3, and the first of 2 ports:
  // 6 here, 1 * 10 at the next speed and 1 * 3 * 10 on the other port make 46.
  return here + speedsHere * addresses + portsAfter * speedsPerPort * addresses;
}

QString ShortDuration(qint64 ms) {
  const qint64 seconds = (std::max<qint64>(0, ms) + 500) / 1000;
  if (seconds < 60) return QStringLiteral("%1 с").arg(seconds);
  // Minutes are rounded before hours are split off, so 3599 s counts as 60 minutes and shows as
  // one hour.
  const qint64 minutes = (seconds + 30) / 60;
  if (minutes < 60) return QStringLiteral("%1 мин").arg(minutes);
  if (minutes % 60 == 0) return QStringLiteral("%1 ч").arg(minutes / 60);
  // Past an hour the minutes are "м": the count, the hours and "мин" would not fit beside each other.
  return QStringLiteral("%1 ч %2 м").arg(minutes / 60).arg(minutes % 60);
}

QString LongDuration(qint64 ms) {
  const qint64 seconds = (std::max<qint64>(0, ms) + 500) / 1000;
  return QStringLiteral("%1:%2:%3")
      .arg(seconds / 3600)
      .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
      .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

void SearchProgress::Start(qint64 now, qint64 requestsLeft) {
  *this = SearchProgress();
  FStarted = true;
  FRunning = true;
  FLeft = requestsLeft;
  FStartTime = now;
  FLastTime = now;
}

void SearchProgress::RequestSent(qint64 now) {
  if (FRunning) FSentAt = now;
}

void SearchProgress::RowDone(qint64 now, int speedIndex, bool found, qint64 requestsLeft) {
  if (!FRunning) return;
  ++FDone;
  if (found) ++FFound;
  FLeft = requestsLeft;
  FLastTime = now;
  FSpeedIndex = speedIndex;
  // A row with no request sent before it is counted but not timed.
  if (FSentAt >= 0) {
    Timing &t = FTimings[speedIndex];
    t.totalMs += now - FSentAt;
    ++t.count;
  }
  FSentAt = -1;
}

void SearchProgress::Finish(qint64 now) {
  if (!FRunning) return;
  FRunning = false;
  FLastTime = now;
  FSentAt = -1;
}

qint64 SearchProgress::LeftMs() const {
  const auto t = FTimings.constFind(FSpeedIndex);
  // -1 means no estimate yet: the latest row's speed has too few timed requests, even if other
  // speeds have plenty.
  if (t == FTimings.cend() || t->count < kTimedBeforeEstimate) return -1;
  // Multiplying first keeps the fraction: 10 left at 1000 ms per 3 requests gives 3333 ms, while a
  // truncated average of 333 would give 3330.
  return FLeft * t->totalMs / t->count;
}

QString SearchProgress::Text() const {
  if (!FStarted) return {};
  if (!FRunning) return QStringLiteral("%1 за %2").arg(FDone).arg(ShortDuration(ElapsedMs()));
  QString text = QStringLiteral("%1/%2").arg(FDone).arg(Total());
  const qint64 left = LeftMs();
  if (left >= 0) text += QLatin1Char(' ') + ShortDuration(left);
  return text;
}

QString SearchProgress::LongText() const {
  if (!FStarted) return {};
  QStringList lines{QStringLiteral("Выполнено запросов: %1 из %2").arg(FDone).arg(Total()),
                    QStringLiteral("Найдено приборов: %1").arg(FFound),
                    QStringLiteral("Прошло: %1").arg(LongDuration(ElapsedMs()))};
  if (FRunning) {
    const qint64 left = LeftMs();
    lines << (left >= 0 ? QStringLiteral("Осталось: около %1").arg(LongDuration(left))
                        : QStringLiteral("Осталось: пока неизвестно"));
  }
  return lines.join(QLatin1Char('\n'));
}
