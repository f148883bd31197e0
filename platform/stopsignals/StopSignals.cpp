/*
 * Turns the stop signals into data on a descriptor, so the stop callback runs from the event loop
 * and not inside a signal handler. The constructor blocks the signals and opens the descriptor;
 * watch() then attaches a notifier to it.
 */
#include "StopSignals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace platform {

StopSignals::StopSignals() {
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  if (const int e = pthread_sigmask(SIG_BLOCK, &set, nullptr); e != 0) {
    error_ =
        QStringLiteral("cannot block the stop signals: %1").arg(QString::fromLocal8Bit(std::strerror(e)));
    return;
  }
  fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd_ < 0) error_ = QStringLiteral("signalfd: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
}

StopSignals::~StopSignals() {
  // The notifier goes first, because it watches the descriptor closed next.
  notifier_.reset();
  if (fd_ >= 0) ::close(fd_);
}

void StopSignals::watch(std::function<void()> stop) {
  if (fd_ < 0) return;
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this, stop = std::move(stop)] {
    signalfd_siginfo info{};
    // Empties the non-blocking descriptor, or the notifier would fire again; signals pending
    // together end in one stop().
    while (::read(fd_, &info, sizeof info) == ssize_t(sizeof info)) {
    }
    stop();
  });
}

}  // namespace platform
