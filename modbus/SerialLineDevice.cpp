#include "SerialLineDevice.h"

#include "Alarm.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QScopeGuard>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "MbMaster.h"

namespace modbus {

namespace {

Q_LOGGING_CATEGORY(lcLine, kLineLogCategory, QtInfoMsg)

// Errors that say the device has no RS-485 mode, not that it failed.
bool IsRs485Refusal(int err) {
  return err == ENOTTY || err == EINVAL || err == EOPNOTSUPP;
}

bool IsPseudoTerminal(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned m = major(st.st_rdev);
  return (m >= 136 && m <= 143) || m == 3;  // Unix98 slaves, legacy BSD slaves
}

QSerialPort::Parity ToQt(Parity p) {
  switch (p) {
    case Parity::Even:
      return QSerialPort::EvenParity;
    case Parity::Odd:
      return QSerialPort::OddParity;
    case Parity::None:
      break;
  }
  return QSerialPort::NoParity;
}

QString ErrnoText(int err) {
  return QString::fromLocal8Bit(std::strerror(err));
}

// The folders QSerialPort looks in for the folder of its lock files, in its order: it takes the first
// it may read and write, and refuses to open any port when there is none.
const char *const kLockFolders[] = {"/var/lock", "/etc/locks", "/var/spool/locks",  "/var/spool/uucp",
                                    "/tmp",      "/var/tmp",   "/var/lock/lockdev", "/run/lock"};

// Why the lock file of the serial port library could not be made, in the system's terms.
QString LockFolderProblem(const QString &devicePath) {
  QStringList refused;
  for (const char *folder : kLockFolders) {
    if (::access(folder, F_OK) != 0) continue;
    const QString name = QString::fromLatin1(folder);
    const QString real = QFileInfo(name).canonicalFilePath();
    const QString shown = real.isEmpty() || real == name ? name : QStringLiteral("%1 (%2)").arg(name, real);
    if (::access(folder, R_OK | W_OK) != 0) {
      refused << QStringLiteral("%1: %2").arg(shown, ErrnoText(errno));
      continue;
    }
    // This is the folder it used: the lock file itself could not be made there.
    const QString lock = name + QStringLiteral("/LCK..") + QFileInfo(devicePath).fileName();
    if (QFileInfo::exists(lock))
      return QStringLiteral("its lock file %1 exists (another program holds the port, or left it behind)")
          .arg(lock);
    const QByteArray probe = QFile::encodeName(name + QStringLiteral("/.lintaro-probe-%1").arg(::getpid()));
    const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
      return QStringLiteral("no lock file can be made in the lock folder %1: %2")
          .arg(shown, ErrnoText(errno));
    ::close(fd);
    ::unlink(probe.constData());
    return {};
  }
  return QStringLiteral("no lock folder is writable (%1), so no lock file can be made")
      .arg(refused.join(QStringLiteral("; ")));
}

// The real cause of a failed open: QSerialPort's own text can be "No error" or "Unknown error".
QString OpenFailureCause(const QString &devicePath, const QSerialPort &port) {
  const int fd =
      ::open(QFile::encodeName(devicePath).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ErrnoText(errno);
  ::close(fd);
  // The device opens for us: what failed was the lock file, or the library's own setup of the device.
  if (const QString lock = LockFolderProblem(devicePath); !lock.isEmpty()) return lock;
  const QString text = port.errorString();
  if (port.error() == QSerialPort::NoError || port.error() == QSerialPort::UnknownError || text.isEmpty() ||
      text == QLatin1String("No error") || text == QLatin1String("Unknown error"))
    return QStringLiteral(
               "the serial port library refused it without a reason (\"%1\"), though the device "
               "and its lock folder can be used")
        .arg(text);
  return text;
}

}  // namespace

Rs485Io Rs485Io::System() {
  Rs485Io io;
  io.get = [](int fd, serial_rs485 &conf) { return ::ioctl(fd, TIOCGRS485, &conf) == 0 ? 0 : errno; };
  io.set = [](int fd, const serial_rs485 &conf) {
    serial_rs485 copy = conf;
    return ::ioctl(fd, TIOCSRS485, &copy) == 0 ? 0 : errno;
  };
  return io;
}

SerialLineDevice::SerialLineDevice(Rs485Io rs485Io, QObject *parent)
    : LineDevice(parent), rs485Io_(std::move(rs485Io)) {
  drainTimer_.setTimerType(Qt::PreciseTimer);
  connect(&port_, &QSerialPort::readyRead, this, &LineDevice::readyRead);
  connect(&port_, &QSerialPort::bytesWritten, this, &LineDevice::written);
  connect(&port_, &QSerialPort::errorOccurred, this, &SerialLineDevice::onError);
  connect(&drainTimer_, &QTimer::timeout, this, &SerialLineDevice::onDrainPoll);
}

SerialLineDevice::~SerialLineDevice() {
  QObject::disconnect(&port_, nullptr, this, nullptr);
  close();
}

bool SerialLineDevice::open(const LineSettings &settings, QString *error) {
  close();
  settings_ = settings;
  emptyReads_ = 0;
  if (!openPort(error)) return false;
  // A pseudo-terminal has no wire: what its driver took has been sent.
  pseudoTerminal_ = IsPseudoTerminal(fd());
  return true;
}

bool SerialLineDevice::isOpen() const {
  return port_.isOpen();
}

LineTiming SerialLineDevice::timing() const {
  return LineTiming{settings_.baud, BitsPerChar(settings_), 0};
}

bool SerialLineDevice::openPort(QString *error) {
  auto fail = [&](const QString &text) {
    if (error) *error = text;
    close();
    return false;
  };
  const QString &path = settings_.devicePath;
  ++openings_;
  openWarnings_.clear();
  opening_ = true;
  const auto opened = qScopeGuard([this] { opening_ = false; });
  port_.setPortName(path);
  if (!port_.open(QIODevice::ReadWrite))
    return fail(QStringLiteral("cannot open %1: %2").arg(path, OpenFailureCause(path, port_)));
  if (!port_.setBaudRate(settings_.baud))
    return fail(
        QStringLiteral("%1: baud rate %2: %3").arg(path).arg(settings_.baud).arg(port_.errorString()));
  const bool twoStop = settings_.stopBits == 2;
  if (!port_.setDataBits(QSerialPort::Data8) ||
      !port_.setStopBits(twoStop ? QSerialPort::TwoStop : QSerialPort::OneStop) ||
      !port_.setFlowControl(QSerialPort::NoFlowControl))
    return fail(QStringLiteral("%1: cannot set 8 data bits, %2 stop bit%3: %4")
                    .arg(path)
                    .arg(twoStop ? 2 : 1)
                    .arg(twoStop ? QStringLiteral("s") : QString())
                    .arg(port_.errorString()));
  if (!port_.setParity(ToQt(settings_.parity))) {
    // A pseudo-terminal has no parity; the simulator on it does not care.
    if (!IsPseudoTerminal(fd()))
      return fail(QStringLiteral("%1: cannot set parity: %2").arg(path, port_.errorString()));
    port_.clearError();
  }
  QString rs485Error;
  if (!applyRs485(fd(), &rs485Error)) return fail(rs485Error);
  applyLowLatency(fd());
  port_.clear(QSerialPort::AllDirections);
  return true;
}

// FTDI adapters hold what they received up to their 16 ms latency timer; the driver's low-latency flag
// makes that 1 ms, for as long as we hold the port. Other drivers are left alone.
void SerialLineDevice::applyLowLatency(int fd) {
  lowLatencySet_ = false;
  const QString tty = QFileInfo(QFileInfo(settings_.devicePath).canonicalFilePath()).fileName();
  const QString driver =
      QFileInfo(QFileInfo(QStringLiteral("/sys/class/tty/%1/device/driver").arg(tty)).symLinkTarget())
          .fileName();
  if (driver != QLatin1String("ftdi_sio")) return;
  serial_struct ss{};
  if (::ioctl(fd, TIOCGSERIAL, &ss) != 0) {
    warn(QStringLiteral("%1: cannot read the driver's flags for low latency: %2")
             .arg(settings_.devicePath, ErrnoText(errno)));
    return;
  }
  // The flag is unsigned, the field it lives in an int.
  if (ss.flags & static_cast<int>(ASYNC_LOW_LATENCY)) return;
  ss.flags |= static_cast<int>(ASYNC_LOW_LATENCY);
  if (::ioctl(fd, TIOCSSERIAL, &ss) != 0) {
    warn(QStringLiteral("%1: the driver refused low latency (%2); answers may come up to 16 ms late")
             .arg(settings_.devicePath, ErrnoText(errno)));
    return;
  }
  lowLatencySet_ = true;
}

void SerialLineDevice::warn(const QString &text) {
  openWarnings_.append(text);
  qCWarning(lcLine).noquote() << text;
}

bool SerialLineDevice::applyRs485(int fd, QString *error) {
  rs485Before_.reset();
  if (!settings_.rs485) return true;  // the driver's mode stays whatever it is
  serial_rs485 conf;
  std::memset(&conf, 0, sizeof conf);
  if (const int err = rs485Io_.get ? rs485Io_.get(fd, conf) : ENOTTY; err != 0) {
    // Adapters that switch direction themselves have no such mode; that is fine.
    if (IsRs485Refusal(err)) return true;
    *error =
        QStringLiteral("%1: cannot read the RS-485 settings: %2").arg(settings_.devicePath, ErrnoText(err));
    return false;
  }
  const bool enabled = (conf.flags & SER_RS485_ENABLED) != 0;
  if (enabled == *settings_.rs485) return true;
  serial_rs485 wanted = conf;
  if (*settings_.rs485)
    wanted.flags |= SER_RS485_ENABLED;
  else
    wanted.flags &= ~static_cast<__u32>(SER_RS485_ENABLED);
  if (const int err = rs485Io_.set ? rs485Io_.set(fd, wanted) : ENOTTY; err != 0) {
    // The driver has the mode but will not change it: the line works as the driver has it.
    if (IsRs485Refusal(err)) {
      warn(QStringLiteral("%1: the driver refused to %2 RS-485 (%3); it stays %4")
               .arg(settings_.devicePath,
                    *settings_.rs485 ? QStringLiteral("enable") : QStringLiteral("disable"), ErrnoText(err),
                    enabled ? QStringLiteral("on") : QStringLiteral("off")));
      return true;
    }
    *error =
        QStringLiteral("%1: cannot %2 RS-485: %3")
            .arg(settings_.devicePath,
                 *settings_.rs485 ? QStringLiteral("enable") : QStringLiteral("disable"), ErrnoText(err));
    return false;
  }
  rs485Before_ = enabled;
  return true;
}

// The driver's settings as they are now, with only our flags turned back: whatever else changed since
// the open (another program, the administrator) stays.
void SerialLineDevice::restoreDriver(int fd) {
  if (rs485Before_ && rs485Io_.get && rs485Io_.set) {
    serial_rs485 conf;
    std::memset(&conf, 0, sizeof conf);
    if (rs485Io_.get(fd, conf) == 0 && ((conf.flags & SER_RS485_ENABLED) != 0) != *rs485Before_) {
      if (*rs485Before_)
        conf.flags |= SER_RS485_ENABLED;
      else
        conf.flags &= ~static_cast<__u32>(SER_RS485_ENABLED);
      rs485Io_.set(fd, conf);
    }
  }
  rs485Before_.reset();
  if (lowLatencySet_) {
    serial_struct ss{};
    if (::ioctl(fd, TIOCGSERIAL, &ss) == 0 && (ss.flags & static_cast<int>(ASYNC_LOW_LATENCY))) {
      ss.flags &= ~static_cast<int>(ASYNC_LOW_LATENCY);
      ::ioctl(fd, TIOCSSERIAL, &ss);
    }
  }
  lowLatencySet_ = false;
}

void SerialLineDevice::close() {
  drainTimer_.stop();
  held_.clear();
  if (!port_.isOpen()) return;
  restoreDriver(fd());
  port_.close();
}

// Hands the bytes to the driver now. The port's own buffer would report the write only on the next
// pass of the event loop; it takes what the driver cannot take at once, and any failure, which it
// reports as an error of the port (a device gone is a lost line, not a failed request).
bool SerialLineDevice::write(const QByteArray &bytes) {
  drainTimer_.stop();
  lastWrite_ = bytes.size();
  qint64 direct = 0;
  if (fd() >= 0 && port_.bytesToWrite() == 0) {
    direct = ::write(fd(), bytes.constData(), static_cast<size_t>(bytes.size()));
    if (direct < 0) direct = 0;
  }
  if (direct == bytes.size()) {
    Q_EMIT written(direct);
    return true;
  }
  // Counted before the port gets the rest: a failure it reports at once may end this transaction and
  // start the next one inside the call.
  if (direct > 0) Q_EMIT written(direct);
  const qint64 rest = bytes.size() - direct;
  if (port_.write(bytes.constData() + direct, rest) != rest) return false;
  // After a partial write the driver is full: the port's write notifier sends the rest once it has room
  // (a flush now would meet the full driver and report it as an error of the port).
  if (direct == 0) port_.flush();
  return true;
}

// Bytes the driver still holds to send; 0 when it cannot tell.
int SerialLineDevice::outputQueued() const {
  int n = 0;
  if (fd() < 0 || ::ioctl(fd(), TIOCOUTQ, &n) != 0) return 0;
  return n;
}

// The driver has the whole write; it leaves the wire one write time later at most. Its output queue
// tells when it really has (at once on a pseudo-terminal): polled, never waited for in a drain.
bool SerialLineDevice::watchDrain() {
  if (pseudoTerminal_ || outputQueued() == 0) return true;
  drainEnd_ = MonotonicNs() + timing().wireNs(lastWrite_);
  drainTimer_.start(1);
  return false;
}

void SerialLineDevice::onDrainPoll() {
  if (outputQueued() != 0 && MonotonicNs() < drainEnd_) return;
  drainTimer_.stop();
  Q_EMIT drained();
}

void SerialLineDevice::discardOutput() {
  drainTimer_.stop();
  port_.clear(QSerialPort::Output);
}

// A read notification already due then reads nothing, which onError() knows is no loss.
QByteArray SerialLineDevice::discardInput() {
  QByteArray buffered = read();
  port_.clear(QSerialPort::Input);
  return buffered;
}

QByteArray SerialLineDevice::read() {
  QByteArray data = std::exchange(held_, {});
  data.append(port_.readAll());
  return data;
}

qint64 SerialLineDevice::buffered() const {
  return held_.size() + port_.bytesAvailable();
}

bool SerialLineDevice::heldBelow() const {
  int n = 0;
  return fd() >= 0 && ::ioctl(fd(), FIONREAD, &n) == 0 && n > 0;
}

// Everything the port holds now: what QSerialPort has buffered and what is still in the driver.
QByteArray SerialLineDevice::readBelow() {
  QByteArray data = read();
  if (fd() < 0) return data;
  char chunk[512];
  for (;;) {
    const ssize_t n = ::read(fd(), chunk, sizeof chunk);
    if (n > 0) {
      data.append(chunk, n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return data;  // empty, or a failure the port's own notification reports
  }
}

// Whether the device is really gone: hung up, failing with ENXIO/EIO, or its node removed. A read of
// nothing alone is not that: a notification that was due when the input was flushed reads 0 bytes,
// and the port then reports a read error with whatever errno was left from before.
bool SerialLineDevice::deviceGone(QString *why) const {
  if (fd() < 0) {
    *why = QStringLiteral("the device is closed");
    return true;
  }
  pollfd p{fd(), POLLIN, 0};
  if (::poll(&p, 1, 0) < 0 && errno != EINTR) {
    *why = ErrnoText(errno);
    return true;
  }
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
    *why = QStringLiteral("the device hung up");
    return true;
  }
  termios t{};
  if (::tcgetattr(fd(), &t) != 0 && (errno == EIO || errno == ENXIO || errno == ENODEV || errno == EBADF)) {
    *why = ErrnoText(errno);
    return true;
  }
  struct stat open {
  }, named{};
  if (::fstat(fd(), &open) == 0 &&
      (::stat(QFile::encodeName(settings_.devicePath).constData(), &named) != 0 ||
       named.st_rdev != open.st_rdev)) {
    *why = QStringLiteral("the device was removed");
    return true;
  }
  return false;
}

void SerialLineDevice::onError(QSerialPort::SerialPortError e) {
  if (e == QSerialPort::NoError || opening_) return;
  if (e == QSerialPort::ResourceError || e == QSerialPort::ReadError) {
    QString why;
    if (deviceGone(&why)) {
      queueLoss(why);
      return;
    }
    ++emptyReads_;
    port_.clearError();
    // On a resource error the port has stopped reading: let it read again.
    if (e == QSerialPort::ResourceError && !resumeQueued_) {
      resumeQueued_ = true;
      QMetaObject::invokeMethod(
          this, [this, opening = openings_] { resumeReading(opening); }, Qt::QueuedConnection);
    }
    return;
  }
  port_.clearError();
  if (e == QSerialPort::WriteError) Q_EMIT writeFailed();
}

void SerialLineDevice::queueLoss(const QString &why) {
  // Closing inside the port's own notification is unsafe; do it from the event loop.
  lossText_ = why;
  if (lossQueued_) return;
  lossQueued_ = true;
  QMetaObject::invokeMethod(
      this, [this, opening = openings_] { lineLost(opening); }, Qt::QueuedConnection);
}

// A read through the port arms its notification again (QSerialPort does when asked for data it has
// not got). Opening the device again instead would flush an answer on its way.
void SerialLineDevice::resumeReading(std::uint64_t opening) {
  resumeQueued_ = false;
  if (opening != openings_ || !port_.isOpen() || lossQueued_) return;
  held_.append(port_.readAll());
  if (!held_.isEmpty()) Q_EMIT readyRead();
}

void SerialLineDevice::lineLost(std::uint64_t opening) {
  lossQueued_ = false;
  // Closed, or opened again since: the loss was of a device we no longer hold.
  if (opening != openings_ || !port_.isOpen()) return;
  const QString text = QStringLiteral("%1: %2").arg(settings_.devicePath, lossText_);
  close();
  Q_EMIT lost(text);
}

}  // namespace modbus
