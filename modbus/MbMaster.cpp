#include "MbMaster.h"

#include "AnswerCollector.h"
#include "Frames.h"

#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QSerialPort>
#include <QSet>
#include <QTimer>

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace modbus {

namespace {

Q_LOGGING_CATEGORY(lcFrames, kFrameLogCategory, QtInfoMsg)

constexpr int kMaxAttempts = 100;
constexpr int kMaxAnswerTimeoutMs = 32767;
// How long the driver may take to accept a frame beyond its wire time before we call it unsendable.
constexpr int kSendSlackMs = 1000;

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

bool IsFinal(int result) {
  // A device that answered in good order has said its word; only line faults are worth another attempt.
  return result == kOk || (result >= kException1 && result <= kException2) || result == kUnknownError ||
         result == kCannotSend;
}

}  // namespace

struct Master::Impl {
  enum class State { Idle, Sending, Receiving, Gap };

  explicit Impl(Master *master) : q(master) {}

  Master *q;
  QSerialPort port;
  LineSettings settings;
  State state = State::Idle;
  Request request;
  QByteArray frame;
  int attemptsLeft = 0;
  std::uint64_t current = 0;
  std::uint64_t nextId = 0;
  qint64 written = 0;
  bool staleOutput = false;
  bool lossQueued = false;
  EchoMode echo = EchoMode::Unknown;
  AnswerCollector collector;
  QTimer timer;      // answer deadline, inter-byte gap, or the pause between attempts
  QTimer sendTimer;  // the driver must take the frame within its wire time and some slack
  QDeadlineTimer answerDeadline;
  QDeadlineTimer hardDeadline;
  QDeadlineTimer gapDeadline;
  QSet<std::uint64_t> pending;  // finished() queued and not yet delivered
  Statistics stats;

  int wireMs(qsizetype bytes) const {
    const int bitsPerChar = 1 + 8 + (settings.parity == Parity::None ? 0 : 1) + 1;
    const qint64 baud = std::max<qint64>(settings.baud, 1);
    return static_cast<int>((bytes * bitsPerChar * 1000 + baud - 1) / baud);
  }

  void queueFinish(std::uint64_t id, Outcome outcome) {
    pending.insert(id);
    QMetaObject::invokeMethod(
        q,
        [m = q, id, outcome] {
          if (m->d_->pending.remove(id)) Q_EMIT m->finished(id, outcome);
        },
        Qt::QueuedConnection);
  }

  void finishTransaction(int result, const QByteArray &pdu) {
    timer.stop();
    if (state == State::Sending) staleOutput = true;
    sendTimer.stop();
    state = State::Idle;
    queueFinish(current, Outcome{result, result == kOk ? pdu : QByteArray()});
  }

  void beginAttempt() {
    timer.stop();
    if (staleOutput) {
      port.clear(QSerialPort::Output);
      staleOutput = false;
    }
    // Stale bytes (a late answer, noise) must never be read as this attempt's answer.
    port.clear(QSerialPort::Input);
    stats.bytesDropped += port.readAll().size();
    collector.begin(request.address, request.pdu, echo);
    written = 0;
    state = State::Sending;
    qCDebug(lcFrames, "TX %s", qPrintable(ToHex(frame)));
    ++stats.requestsSent;
    if (port.write(frame) != frame.size()) {
      finishTransaction(kCannotSend, {});
      return;
    }
    sendTimer.start(wireMs(frame.size()) + kSendSlackMs);
  }

  void onBytesWritten(qint64 n) {
    if (state != State::Sending) return;
    written += n;
    if (written < frame.size()) return;
    sendTimer.stop();
    state = State::Receiving;
    // The driver has the whole frame; it leaves the wire one frame time later at most.
    answerDeadline = QDeadlineTimer(wireMs(frame.size()) + request.answerTimeoutMs, Qt::PreciseTimer);
    // Past this, even a frame still arriving is cut off: a flood or a trickle cannot hold the line.
    hardDeadline = QDeadlineTimer(
        wireMs(frame.size()) + request.answerTimeoutMs + wireMs(kMaxFrame) + settings.interByteMs,
        Qt::PreciseTimer);
    if (!collector.hasPartial()) armDeadline();
  }

  void armDeadline() {
    const qint64 left = answerDeadline.remainingTime();
    if (left <= 0) {
      collector.timeout();
      attemptDone();
      return;
    }
    timer.start(static_cast<int>(left));
  }

  // After bytes were taken and the attempt goes on.
  void afterProgress() {
    if (collector.hasPartial() && state == State::Receiving) {
      const qint64 left = hardDeadline.remainingTime();
      if (left <= 0) {
        collector.timeout();
        attemptDone();
        return;
      }
      timer.start(static_cast<int>(std::min<qint64>(settings.interByteMs, left)));
    } else if (collector.hasPartial())
      timer.start(settings.interByteMs);
    else if (state == State::Receiving)
      armDeadline();
    else
      timer.stop();
  }

  void onReadyRead() {
    const QByteArray data = port.readAll();
    if (data.isEmpty()) return;
    qCDebug(lcFrames, "RX %s", qPrintable(ToHex(data)));
    switch (state) {
      case State::Idle:
        stats.bytesDropped += data.size();
        return;
      case State::Gap:
        // The rest of a bad frame or a late answer: wait for the line to fall silent, within bounds.
        stats.bytesDropped += data.size();
        if (!gapDeadline.hasExpired()) timer.start(settings.interByteMs);
        return;
      case State::Sending:
      case State::Receiving:
        break;
    }
    if (collector.feed(data) == AnswerCollector::Status::Done) {
      attemptDone();
      return;
    }
    afterProgress();
  }

  void onTimer() {
    switch (state) {
      case State::Idle:
        return;
      case State::Gap:
        beginAttempt();
        return;
      case State::Sending:
      case State::Receiving:
        break;
    }
    if (collector.hasPartial()) {
      if (collector.gap() == AnswerCollector::Status::Done) {
        attemptDone();
        return;
      }
      afterProgress();
      return;
    }
    if (state == State::Receiving) {
      collector.timeout();
      attemptDone();
    }
  }

  void onSendTimeout() {
    if (state == State::Sending) finishTransaction(kCannotSend, {});
  }

  void attemptDone() {
    timer.stop();
    if (state == State::Sending) {
      sendTimer.stop();
      staleOutput = true;
    }
    echo = collector.echo();
    stats.foreignFrames += collector.foreignFrames() + collector.noiseFrames();
    if (collector.echoSkipped()) ++stats.echoesSkipped;
    const int r = collector.result();
    if (IsFinal(r) || --attemptsLeft <= 0) {
      finishTransaction(r, collector.answerPdu());
      return;
    }
    state = State::Gap;
    gapDeadline = QDeadlineTimer(settings.interByteMs + wireMs(kMaxFrame), Qt::PreciseTimer);
    timer.start(collector.endedOnSilence() ? 0 : settings.interByteMs);
  }

  void onError(QSerialPort::SerialPortError e) {
    if (e == QSerialPort::NoError) return;
    // A pseudo-terminal whose other end has gone reads end-of-file, which the port reports as a read
    // error while its notifier keeps firing: for a serial device both mean the line is gone.
    if (e == QSerialPort::ResourceError || e == QSerialPort::ReadError) {
      // Closing inside the port's own notification is unsafe; do it from the event loop.
      if (!lossQueued) {
        lossQueued = true;
        QMetaObject::invokeMethod(
            q, [this] { lineLost(); }, Qt::QueuedConnection);
      }
      return;
    }
    if (e == QSerialPort::WriteError && state == State::Sending) finishTransaction(kCannotSend, {});
    port.clearError();
  }

  void lineLost() {
    lossQueued = false;
    if (!port.isOpen()) return;
    const QString text = QStringLiteral("%1: %2").arg(settings.devicePath, port.errorString());
    q->close();
    Q_EMIT q->lineLost(text);
  }
};

Master::Master(QObject *parent) : QObject(parent), d_(std::make_unique<Impl>(this)) {
  d_->timer.setSingleShot(true);
  d_->timer.setTimerType(Qt::PreciseTimer);
  d_->sendTimer.setSingleShot(true);
  d_->sendTimer.setTimerType(Qt::PreciseTimer);
  connect(&d_->port, &QSerialPort::readyRead, this, [this] { d_->onReadyRead(); });
  connect(&d_->port, &QSerialPort::bytesWritten, this, [this](qint64 n) { d_->onBytesWritten(n); });
  connect(&d_->port, &QSerialPort::errorOccurred, this,
          [this](QSerialPort::SerialPortError e) { d_->onError(e); });
  connect(&d_->timer, &QTimer::timeout, this, [this] { d_->onTimer(); });
  connect(&d_->sendTimer, &QTimer::timeout, this, [this] { d_->onSendTimeout(); });
}

Master::~Master() {
  QObject::disconnect(&d_->port, nullptr, this, nullptr);
  d_->port.close();
}

bool Master::open(const LineSettings &settings, QString *error) {
  auto fail = [&](const QString &text) {
    if (error) *error = text;
    if (d_->port.isOpen()) d_->port.close();
    return false;
  };
  close();
  if (settings.devicePath.isEmpty()) return fail(QStringLiteral("no serial device given"));
  if (settings.baud <= 0) return fail(QStringLiteral("invalid baud rate %1").arg(settings.baud));
  d_->settings = settings;
  d_->settings.interByteMs = std::clamp(settings.interByteMs, 1, kMaxAnswerTimeoutMs);
  QSerialPort &port = d_->port;
  port.setPortName(settings.devicePath);
  if (!port.open(QIODevice::ReadWrite))
    return fail(QStringLiteral("cannot open %1: %2").arg(settings.devicePath, port.errorString()));
  const QString path = settings.devicePath;
  if (!port.setBaudRate(settings.baud))
    return fail(QStringLiteral("%1: baud rate %2: %3").arg(path).arg(settings.baud).arg(port.errorString()));
  if (!port.setDataBits(QSerialPort::Data8) || !port.setStopBits(QSerialPort::OneStop) ||
      !port.setFlowControl(QSerialPort::NoFlowControl))
    return fail(QStringLiteral("%1: cannot set 8 data bits, 1 stop bit: %2").arg(path, port.errorString()));
  const int fd = static_cast<int>(port.handle());
  if (!port.setParity(ToQt(settings.parity))) {
    // A pseudo-terminal has no parity; the simulator on it does not care.
    if (!IsPseudoTerminal(fd))
      return fail(QStringLiteral("%1: cannot set parity: %2").arg(path, port.errorString()));
    port.clearError();
  }
  if (settings.rs485) {
    struct serial_rs485 rs485;
    std::memset(&rs485, 0, sizeof rs485);
    rs485.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    // Adapters that switch direction themselves refuse the request; that is fine.
    if (::ioctl(fd, TIOCSRS485, &rs485) != 0 && errno != ENOTTY && errno != EINVAL && errno != EOPNOTSUPP)
      return fail(QStringLiteral("%1: cannot enable RS-485: %2")
                      .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
  }
  port.clear(QSerialPort::AllDirections);
  d_->echo = EchoMode::Unknown;
  d_->stats = {};
  d_->staleOutput = false;
  return true;
}

void Master::close() {
  if (d_->state == Impl::State::Sending)
    d_->finishTransaction(kCannotSend, {});
  else if (d_->state != Impl::State::Idle)
    d_->finishTransaction(kNoAnswer, {});
  d_->staleOutput = false;
  if (d_->port.isOpen()) d_->port.close();
}

bool Master::isOpen() const {
  return d_->port.isOpen();
}

std::uint64_t Master::start(const Request &request) {
  if (busy()) return 0;
  const std::uint64_t id = ++d_->nextId;
  d_->current = id;
  d_->request = request;
  d_->request.attempts = std::clamp(request.attempts, 1, kMaxAttempts);
  d_->request.answerTimeoutMs = std::clamp(request.answerTimeoutMs, 0, kMaxAnswerTimeoutMs);
  d_->frame = RequestFrame(request.address, request.pdu);
  if (!d_->port.isOpen() || d_->frame.isEmpty()) {
    d_->queueFinish(id, Outcome{kCannotSend, {}});
    return id;
  }
  d_->attemptsLeft = d_->request.attempts;
  d_->beginAttempt();
  return id;
}

void Master::cancel() {
  if (d_->state == Impl::State::Sending) d_->staleOutput = true;
  d_->timer.stop();
  d_->sendTimer.stop();
  d_->state = Impl::State::Idle;
  d_->pending.remove(d_->current);
}

bool Master::busy() const {
  return d_->state != Impl::State::Idle;
}

Statistics Master::statistics() const {
  return d_->stats;
}

}  // namespace modbus
