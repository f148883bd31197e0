/*
 * Plays a serial device in tests over a pseudo-terminal: the program under test opens the slave
 * path while this object holds the master end. Incoming bytes reach onReadable through the socket
 * notifier, gather in buf_ and are cut into fixed-size requests, each recorded and then passed to
 * onRequest. A handler there can answer with play, which sends its chunks through write at once or
 * from timers, so the event loop must run for requests and delayed chunks.
 */
#include "PtyDevice.h"

#include <QTimer>

#include <algorithm>

#include <QDeadlineTimer>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

PtyDevice::PtyDevice(int requestSize, QObject *parent) : QObject(parent), requestSize_(requestSize) {
  char name[256] = {};
  if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
    master_ = slave_ = -1;
    return;
  }
  slavePath_ = QString::fromLocal8Bit(name);
  // Raw mode turns off echo, line buffering and newline translation, which would otherwise alter
  // or hold back binary frames.
  termios tio{};
  ::tcgetattr(slave_, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(slave_, TCSANOW, &tio);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  notifier_ = std::make_unique<QSocketNotifier>(master_, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { onReadable(); });
}

PtyDevice::~PtyDevice() {
  // The notifier watches master_, so it goes before the descriptor is closed.
  notifier_.reset();
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

void PtyDevice::vanish() {
  notifier_.reset();
  if (master_ >= 0) ::close(master_);
  master_ = -1;
  // The slave side must go too, or the line merely looks silent.
  if (slave_ >= 0) ::close(slave_);
  slave_ = -1;
}

bool PtyDevice::waitUntilQueued(int n, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  for (;;) {
    int queued = 0;
    if (slave_ < 0 || ::ioctl(slave_, FIONREAD, &queued) != 0) return false;
    if (queued >= n) return true;
    if (deadline.hasExpired()) return false;
    // The kernel moves written bytes to the other side soon; poll wakes when the first arrive.
    pollfd p{slave_, POLLIN, 0};
    ::poll(&p, 1, queued > 0 ? 1 : static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
  }
}

void PtyDevice::write(const QByteArray &bytes) {
  if (master_ < 0) return;
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(master_, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (n <= 0) return;
    done += n;
  }
}

void PtyDevice::play(const QByteArrayList &script, const QByteArray &request) {
  int delay = 0;
  for (const QByteArray &chunk : script) {
    if (chunk.startsWith('@')) {
      // Delays add up from the start of the script: "@50", A, "@20", B writes A after 50 ms and B
      // after 70 ms.
      delay += chunk.mid(1).toInt();
      continue;
    }
    const QByteArray bytes = chunk == "ECHO" ? request : chunk;
    if (delay == 0)
      write(bytes);
    else
      QTimer::singleShot(delay, Qt::PreciseTimer, this, [this, bytes] { write(bytes); });
  }
}

void PtyDevice::onReadable() {
  char chunk[512];
  for (;;) {
    const ssize_t n = ::read(master_, chunk, sizeof chunk);
    if (n <= 0) break;
    buf_.append(chunk, n);
  }
  // One read may bring several requests or part of one; a remainder shorter than requestSize_
  // stays in buf_ for the next call.
  while (buf_.size() >= requestSize_) {
    const QByteArray request = buf_.left(requestSize_);
    buf_.remove(0, requestSize_);
    requests_.append(request);
    if (onRequest) onRequest(static_cast<int>(requests_.size() - 1), request);
  }
}
