#include "Simulator.h"

#include <Frames.h>
#include <SerialComm.h>
#include "Error.h"

#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

namespace mbsim {

namespace {

struct SpeedCode {
  int baud;
  speed_t code;
};

constexpr SpeedCode kSpeeds[] = {
    {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},       {2400, B2400},
    {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
    {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
    {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

speed_t CodeOf(int baud) {
  for (const SpeedCode &s : kSpeeds)
    if (s.baud == baud) return s.code;
  return B0;
}

// Queued output beyond this means nobody reads the line; older bytes are dropped.
constexpr qsizetype kMaxPendingOut = 64 * 1024;
// A flood writes what the line carries in this time, each time.
constexpr int kFloodTickMs = 10;

QString ErrnoText() {
  return QString::fromLocal8Bit(std::strerror(errno));
}

}  // namespace

bool IsStandardSpeed(int baud) {
  return CodeOf(baud) != B0;
}

qint64 WireTimeUs(double characters, int bitsPerChar, int baud) {
  if (baud <= 0 || characters <= 0) return 0;
  return static_cast<qint64>(std::ceil(characters * bitsPerChar * 1e6 / baud - 1e-6));
}

Simulator::Simulator(Options options, QObject *parent)
    : QObject(parent), options_(std::move(options)), bus_(options_.devices) {
  gapTimer_.setSingleShot(true);
  gapTimer_.setTimerType(Qt::PreciseTimer);
  // A device takes a quiet line of 3.5 characters as the end of a frame; a pseudo-terminal delivers
  // a write at once, so only noise ever waits this long.
  gapTimer_.setInterval(std::max<int>(20, int((WireTimeUs(4, 11, options_.speed) + 999) / 1000)));
  connect(&gapTimer_, &QTimer::timeout, this, &Simulator::onGap);
  if (QSocketNotifier *alarm = wireAlarm_.notifier())
    connect(alarm, &QSocketNotifier::activated, this, &Simulator::onWireAlarm);
  floodTimer_.setTimerType(Qt::PreciseTimer);
  floodTimer_.setInterval(kFloodTickMs);
  connect(&floodTimer_, &QTimer::timeout, this, &Simulator::onFlood);
}

Simulator::~Simulator() {
  closeAll();
}

void Simulator::closeAll() {
  wireAlarm_.stop();
  due_.clear();
  link_.reset();
  delete readNotifier_;
  readNotifier_ = nullptr;
  delete writeNotifier_;
  writeNotifier_ = nullptr;
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
  slave_ = master_ = -1;
}

QString Simulator::comName() const {
  return platform::serialcomm::ComName(options_.port);
}

void Simulator::start() {
  if (!IsStandardSpeed(options_.speed))
    throw platform::Error(QStringLiteral("speed %1 is not a serial line speed").arg(options_.speed));
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0)
    throw platform::Error(QStringLiteral("cannot open a pseudo-terminal: %1").arg(ErrnoText()));
  if (grantpt(master_) != 0 || unlockpt(master_) != 0)
    throw platform::Error(QStringLiteral("cannot unlock the pseudo-terminal: %1").arg(ErrnoText()));
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0)
    throw platform::Error(QStringLiteral("cannot name the pseudo-terminal: %1").arg(ErrnoText()));
  devicePath_ = QString::fromLocal8Bit(name);
  slave_ = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave_ < 0) throw platform::Error(QStringLiteral("cannot open %1: %2").arg(devicePath_, ErrnoText()));
  termios t{};
  if (tcgetattr(slave_, &t) != 0)
    throw platform::Error(QStringLiteral("cannot read the settings of %1: %2").arg(devicePath_, ErrnoText()));
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  if (tcsetattr(slave_, TCSANOW, &t) != 0)
    throw platform::Error(QStringLiteral("cannot set %1 to raw mode: %2").arg(devicePath_, ErrnoText()));

  QStringList names;
  for (const Device &d : bus_.devices())
    names << QStringLiteral("%1: %2").arg(d.config().address).arg(QString::fromUtf8(d.config().name));
  const QString description = names.isEmpty() ? QStringLiteral("Modbus simulator")
                                              : QStringLiteral("Modbus simulator (%1)").arg(names.join(", "));
  link_ = platform::serialcomm::SimulatorLink::create(options_.port, devicePath_, description);

  readNotifier_ = new QSocketNotifier(master_, QSocketNotifier::Read, this);
  connect(readNotifier_, &QSocketNotifier::activated, this, &Simulator::onReadable);
  writeNotifier_ = new QSocketNotifier(master_, QSocketNotifier::Write, this);
  writeNotifier_->setEnabled(false);
  connect(writeNotifier_, &QSocketNotifier::activated, this, &Simulator::onWritable);
  if (options_.flood) floodTimer_.start();
}

void Simulator::onFlood() {
  // As many characters as the line's speed carries in one tick; never more than a reader takes.
  const qsizetype n = std::max<qsizetype>(1, qsizetype(options_.speed) * kFloodTickMs / 11000);
  if (pendingOut_.size() > n) return;
  QByteArray junk;
  junk.reserve(n);
  const QByteArray pattern = JunkBytes();
  while (junk.size() < n) junk.append(pattern);
  junk.truncate(n);
  pendingOut_.append(junk);
  onWritable();
}

void Simulator::onReadable() {
  char buf[512];
  for (;;) {
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n > 0) {
      if (options_.verbose) log("<", QByteArray(buf, static_cast<int>(n)));
      for (const QByteArray &frame : assembler_.feed(QByteArrayView(buf, n))) onFrame(frame);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    readNotifier_->setEnabled(false);
    Q_EMIT failed(QStringLiteral("reading %1 failed: %2")
                      .arg(devicePath_, n == 0 ? QStringLiteral("end of file") : ErrnoText()));
    return;
  }
  if (const int lost = assembler_.takeDiscarded(); lost > 0) bus_.noteBusError();
  if (assembler_.empty())
    gapTimer_.stop();
  else
    gapTimer_.start();
}

void Simulator::onGap() {
  if (auto frame = assembler_.gap()) onFrame(*frame);
  if (assembler_.takeDiscarded() > 0) bus_.noteBusError();
}

bool Simulator::speedMatches() const {
  termios t{};
  // On Linux the master side reports the settings the slave's user made.
  if (tcgetattr(master_, &t) != 0) return false;
  return cfgetospeed(&t) == CodeOf(options_.speed);
}

void Simulator::onFrame(const QByteArray &frame) {
  const bool matches = speedMatches();
  if (!matches && !options_.misheard) {
    if (options_.verbose)
      std::fprintf(stderr, "mbsim: the master is not at %d baud; ignored\n", options_.speed);
    return;
  }
  std::vector<Chunk> chunks = bus_.handle(frame);
  if (chunks.empty()) return;
  // Sampled at the wrong rate the bytes read as others: bytes come, but no frame. The address byte
  // stays, so the master takes them for its device's broken answer rather than for noise.
  if (!matches) {
    bool first = true;
    for (Chunk &c : chunks)
      for (char &b : c.bytes) {
        if (!std::exchange(first, false)) b = char(std::uint8_t(b) ^ 0xA5);
      }
  }
  if (options_.wireTime) {
    // On a real line the answer's last byte comes after the request, the 3.5 quiet characters that end
    // it, and the answer itself; the pseudo-terminal carried the request at once.
    qsizetype answered = 0;
    for (const Chunk &c : chunks) answered += c.bytes.size();
    const qint64 wireUs = WireTimeUs(double(frame.size() + answered) + 3.5, bitsPerChar(), options_.speed);
    if (!wireAlarm_.notifier()) {
      chunks.front().delayMs += int((wireUs + 999) / 1000);
    } else {
      // One device answers at a time: an answer never overtakes the one before it.
      const qint64 at = std::max(modbus::MonotonicNs() + wireUs * 1000, due_.empty() ? 0 : due_.back().atNs);
      due_.push_back({at, std::move(chunks)});
      if (due_.size() == 1) wireAlarm_.startAt(at);
      return;
    }
  }
  send(std::move(chunks), 0);
}

void Simulator::onWireAlarm() {
  wireAlarm_.take();
  const qint64 now = modbus::MonotonicNs();
  while (!due_.empty() && due_.front().atNs <= now) {
    std::vector<Chunk> chunks = std::move(due_.front().chunks);
    due_.pop_front();
    send(std::move(chunks), 0);
  }
  if (!due_.empty()) wireAlarm_.startAt(due_.front().atNs);
}

int Simulator::bitsPerChar() const {
  termios t{};
  if (master_ < 0 || tcgetattr(master_, &t) != 0) return 11;
  int data = 8;
  switch (t.c_cflag & CSIZE) {
    case CS5:
      data = 5;
      break;
    case CS6:
      data = 6;
      break;
    case CS7:
      data = 7;
      break;
    default:
      break;
  }
  return 1 + data + ((t.c_cflag & PARENB) ? 1 : 0) + ((t.c_cflag & CSTOPB) ? 2 : 1);
}

void Simulator::send(std::vector<Chunk> chunks, std::size_t index) {
  if (index >= chunks.size()) return;
  const int delay = chunks[index].delayMs;
  auto next = [this, chunks = std::move(chunks), index]() mutable {
    write(chunks[index].bytes);
    send(std::move(chunks), index + 1);
  };
  if (delay <= 0)
    next();
  else
    QTimer::singleShot(delay, Qt::PreciseTimer, this, std::move(next));
}

void Simulator::write(const QByteArray &bytes) {
  if (master_ < 0) return;
  if (options_.verbose) log(">", bytes);
  pendingOut_.append(bytes);
  if (pendingOut_.size() > kMaxPendingOut) pendingOut_.remove(0, pendingOut_.size() - kMaxPendingOut);
  onWritable();
}

void Simulator::onWritable() {
  while (!pendingOut_.isEmpty()) {
    const ssize_t n = ::write(master_, pendingOut_.constData(), static_cast<size_t>(pendingOut_.size()));
    if (n > 0) {
      pendingOut_.remove(0, n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // the line's buffer is full: wait until it drains
  }
  writeNotifier_->setEnabled(!pendingOut_.isEmpty());
}

void Simulator::log(const char *direction, const QByteArray &bytes) const {
  // The simulator's log has always been lower case: scripts and tests look for "> 01 2b".
  std::fprintf(stderr, "mbsim %s %s %s\n", qPrintable(comName()), direction,
               qPrintable(modbus::ToHex(bytes).toLower()));
}

}  // namespace mbsim
