/*
 * Turns a Linux timerfd into a one-shot alarm for the Qt event loop. The descriptor becomes
 * readable when the set time passes, which fires the notifier, and stays so until take() reads it.
 */
#include "Alarm.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace modbus {

qint64 MonotonicNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

Alarm::Alarm() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
  if (fd_ >= 0) notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
}

Alarm::~Alarm() {
  // The notifier goes first, as it must not watch a closed descriptor.
  notifier_.reset();
  if (fd_ >= 0) ::close(fd_);
}

bool Alarm::startAt(qint64 monotonicNs) {
  if (fd_ < 0) return false;
  itimerspec spec{};
  monotonicNs = std::max<qint64>(monotonicNs, 1);  // zero would disarm it
  spec.it_value.tv_sec = static_cast<time_t>(monotonicNs / 1000000000);
  spec.it_value.tv_nsec = static_cast<long>(monotonicNs % 1000000000);
  armed_ = ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &spec, nullptr) == 0;
  return armed_;
}

void Alarm::stop() {
  if (!armed_) return;
  const itimerspec none{};
  ::timerfd_settime(fd_, 0, &none, nullptr);
  take();
}

void Alarm::take() {
  std::uint64_t expirations = 0;
  // The descriptor is non-blocking, so with no expiration left the read fails and ends the loop.
  while (::read(fd_, &expirations, sizeof expirations) == static_cast<ssize_t>(sizeof expirations)) {
  }
  armed_ = false;
}

}  // namespace modbus
