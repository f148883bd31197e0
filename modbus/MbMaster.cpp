#include "MbMaster.h"

#include "Alarm.h"
#include "AnswerCollector.h"
#include "Frames.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QScopeGuard>
#include <QSerialPort>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

namespace modbus {

namespace {

Q_LOGGING_CATEGORY(lcFrames, kFrameLogCategory, QtInfoMsg)
Q_LOGGING_CATEGORY(lcLine, kLineLogCategory, QtInfoMsg)

constexpr int kMaxAttempts = 100;
constexpr int kMaxAnswerTimeoutMs = 32767;
// How long the driver may take to accept a frame beyond its wire time before we call it unsendable.
constexpr int kSendSlackMs = 1000;
// After a failed transaction: the line must be quiet this long at least (besides 3.5 characters)...
constexpr int kMinQuietMs = 2;
// ...and the wait for it never takes longer than this.
constexpr int kMaxQuietWaitMs = 50;
// A device's answer may come this long after its request and still be known for that request's late
// answer, not taken for the answer of whatever is asked meanwhile.
constexpr qint64 kRecentMs = 5000;
// ...and at most this many of the line's requests are remembered (a fast sweep of many addresses).
constexpr int kMaxRecent = 256;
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

bool IsFinal(int result) {
  // A device that answered in good order has said its word; only line faults are worth another attempt.
  return result == kOk || (result >= kException1 && result <= kException2) || result == kUnknownError ||
         result == kCannotSend;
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

struct Master::Impl {
  // Quiet: after a failed attempt or transaction, waiting for the line to fall silent.
  enum class State { Idle, Quiet, Sending, Receiving };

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
  bool resumeQueued = false;
  bool needQuiet = false;  // the last transaction failed: its rest may still be on the way
  bool tracing = false;
  bool openingPort = false;    // inside openPort(): the port's errors are its reason, read there
  std::uint64_t openings = 0;  // counts opens, so that a queued loss never hits a later opening
  QString lossText;
  EchoMode echo = EchoMode::Unknown;
  AnswerCollector collector;
  // The requests put on the line lately (each address and PDU once, newest last): their late answers
  // are noise for the current one.
  struct Asked {
    std::uint8_t address;
    QByteArray pdu;
    qint64 at;  // on `clock`
  };
  std::deque<Asked> recent;
  int lateTraced = 0;  // late frames of this attempt already told
  // A wait ran out with bytes in the driver, and the attempt looks again once the port has read them:
  // for the answer time or a gap (until more bytes come), and for the hard deadline (once).
  bool lookedAgain = false;
  bool cutLooked = false;
  int attempt = 0;
  QTimer timer;       // inter-byte gap, the quiet wait, or the answer deadline without an alarm
  Alarm answerAlarm;  // the answer deadline
  QTimer sendTimer;   // the driver must take the frame within its wire time and some slack
  QElapsedTimer clock;
  // Milliseconds on `clock`.
  qint64 answerDeadline = 0;    // the first byte of the answer must have come
  qint64 answerDeadlineNs = 0;  // the same on the monotonic clock, to the nanosecond
  qint64 baseHardDeadline = 0;
  qint64 hardDeadline = 0;     // even a frame still arriving is cut off
  qint64 quietDeadline = 0;    // the quiet wait ends, silent or not
  qint64 partialStart = 0;     // the first byte of the frame being received
  qint64 lastByte = -1000000;  // the last byte that came, in any state
  qint64 txEnd = 0;            // the request has left the wire by then at the latest
  bool pseudoTerminal = false;
  qint64 attemptStart = 0;
  QTimer txTimer;               // polls the driver until the request has left it
  QSet<std::uint64_t> pending;  // finished() queued and not yet delivered
  int entered = 0;              // inside start(), close() or cancel(): a finish waits for the event loop
  Statistics stats;
  Rs485Io rs485Io = Rs485Io::System();
  // What this opening changed in the driver, to give back at close: the RS-485 enable flag (its value
  // before), and the low-latency flag (set by us). Nothing else of the driver's settings is ours.
  std::optional<bool> rs485Before;
  bool lowLatencySet = false;
  QStringList openWarnings;  // what the last open() could not do, without failing

  int bitsPerChar() const { return 1 + 8 + (settings.parity == Parity::None ? 0 : 1) + 1; }
  int wireMs(qsizetype bytes) const {
    const qint64 baud = std::max<qint64>(settings.baud, 1);
    return static_cast<int>((bytes * bitsPerChar() * 1000 + baud - 1) / baud);
  }
  // The silence that ends a frame on the wire: 3.5 characters, and never less than a timer can tell.
  int quietMs() const {
    const qint64 baud = std::max<qint64>(settings.baud, 1);
    const int t35 = static_cast<int>((35LL * bitsPerChar() * 1000 + 10 * baud - 1) / (10 * baud));
    return std::max(t35, kMinQuietMs);
  }
  qint64 now() const { return clock.elapsed(); }

  void trace(LineEvent::Kind kind, QByteArray bytes = {}, int result = 0) {
    if (!tracing) return;
    LineEvent e;
    e.kind = kind;
    e.address = request.address;
    e.attempt = attempt;
    e.attempts = request.attempts;
    e.result = result;
    e.bytes = std::move(bytes);
    Q_EMIT q->lineEvent(e);
  }

  // Straight to the receivers when the line's own events end the transaction, so the next request can
  // start in the same pass; from inside a call of the owner's, the event loop delivers it.
  void deliverFinish(std::uint64_t id, Outcome outcome) {
    if (entered > 0) {
      queueFinish(id, std::move(outcome));
      return;
    }
    Q_EMIT q->finished(id, outcome);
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

  // The requests of the last kRecentMs, before this attempt's.
  QList<AnswerCollector::Recent> recentRequests() {
    const qint64 t = now();
    while (!recent.empty() && t - recent.front().at > kRecentMs) recent.pop_front();
    QList<AnswerCollector::Recent> list;
    list.reserve(static_cast<qsizetype>(recent.size()));
    for (const Asked &a : recent) list.append({a.address, a.pdu});
    return list;
  }

  void remember() {
    const auto same = std::find_if(recent.begin(), recent.end(), [&](const Asked &a) {
      return a.address == request.address && a.pdu == request.pdu;
    });
    if (same != recent.end()) recent.erase(same);
    recent.push_back({request.address, request.pdu, now()});
    if (recent.size() > kMaxRecent) recent.pop_front();
  }

  // Tells each late answer the collector found since the last call.
  void traceLate() {
    const QByteArrayList &late = collector.late();
    for (; lateTraced < late.size(); ++lateTraced) {
      ++stats.lateAnswers;
      if (!tracing) continue;
      LineEvent e;
      e.kind = LineEvent::Kind::Dropped;
      e.address = request.address;
      e.attempt = attempt;
      e.attempts = request.attempts;
      e.bytes = late[lateTraced];
      e.lateFrom = static_cast<std::uint8_t>(e.bytes[0]);
      Q_EMIT q->lineEvent(e);
    }
  }

  // Nothing came during the attempt and for quietMs() before it: no rest of anything can be on its way,
  // and a quiet wait would only add to every silent address.
  bool lineQuiet() const { return lastByte < attemptStart && now() - lastByte >= quietMs(); }

  void finishTransaction(int result, const QByteArray &pdu) {
    timer.stop();
    answerAlarm.stop();
    txTimer.stop();
    if (state == State::Sending) staleOutput = true;
    sendTimer.stop();
    state = State::Idle;
    // A failed transaction may leave its rest on the line; the next one waits for quiet first.
    needQuiet = result != kOk && !lineQuiet();
    trace(LineEvent::Kind::Finished, {}, result);
    // Last: a receiver may start the next transaction at once.
    deliverFinish(current, Outcome{result, result == kOk ? pdu : QByteArray()});
  }

  // Waits until no byte came for quietMs(), within kMaxQuietWaitMs, then sends the next attempt;
  // what came meanwhile is dropped.
  void waitForQuiet() {
    state = State::Quiet;
    quietDeadline = now() + kMaxQuietWaitMs;
    timer.start(quietMs());
  }

  void onQuietBytes() {
    const qint64 left = quietDeadline - now();
    timer.start(static_cast<int>(std::clamp<qint64>(std::min<qint64>(quietMs(), left), 0, kMaxQuietWaitMs)));
  }

  void beginRequest() {
    needQuiet = needQuiet && state == State::Idle;
    if (needQuiet) {
      needQuiet = false;
      waitForQuiet();
      return;
    }
    beginAttempt();
  }

  void beginAttempt() {
    timer.stop();
    answerAlarm.stop();
    txTimer.stop();
    attemptStart = now();
    if (staleOutput) {
      port.clear(QSerialPort::Output);
      staleOutput = false;
    }
    // Stale bytes (a late answer, noise) must never be read as this attempt's answer. A read
    // notification already due then reads nothing, which onError() knows is no loss.
    const QByteArray buffered = port.readAll();
    port.clear(QSerialPort::Input);
    stats.bytesDropped += static_cast<std::uint64_t>(buffered.size());
    if (!buffered.isEmpty()) trace(LineEvent::Kind::Dropped, buffered);
    collector.begin(request.address, request.pdu, echo, recentRequests());
    lateTraced = 0;
    lookedAgain = false;
    cutLooked = false;
    remember();
    ++attempt;
    written = 0;
    state = State::Sending;
    qCDebug(lcFrames, "TX %s", qPrintable(ToHex(frame)));
    trace(LineEvent::Kind::Sent, frame);
    ++stats.requestsSent;
    sendTimer.start(wireMs(frame.size()) + kSendSlackMs);
    if (!sendFrame()) finishTransaction(kCannotSend, {});
  }

  // Hands the frame to the driver now. The port's own buffer would report the write only on the next
  // pass of the event loop; it takes what the driver cannot take at once, and any failure, which it
  // reports as an error of the port (a device gone is a lost line, not a failed request).
  bool sendFrame() {
    const int fd = static_cast<int>(port.handle());
    qint64 direct = 0;
    if (fd >= 0 && port.bytesToWrite() == 0) {
      direct = ::write(fd, frame.constData(), static_cast<size_t>(frame.size()));
      if (direct < 0) direct = 0;
    }
    if (direct == frame.size()) {
      onBytesWritten(direct);
      return true;
    }
    // Counted before the port gets the rest: a failure it reports at once may end this transaction and
    // start the next one inside the call.
    if (direct > 0) onBytesWritten(direct);
    const qint64 rest = frame.size() - direct;
    if (port.write(frame.constData() + direct, rest) != rest) return false;
    // After a partial write the driver is full: the port's write notifier sends the rest once it has room
    // (a flush now would meet the full driver and report it as an error of the port).
    if (direct == 0) port.flush();
    return true;
  }

  // Bytes the driver still holds to send; 0 when it cannot tell.
  int outputQueued() const {
    int n = 0;
    const int fd = static_cast<int>(port.handle());
    if (fd < 0 || ::ioctl(fd, TIOCOUTQ, &n) != 0) return 0;
    return n;
  }

  // The request has left the driver: the answer time runs from now.
  void transmitted() {
    txTimer.stop();
    answerDeadline = now() + request.answerTimeoutMs;
    answerDeadlineNs = MonotonicNs() + qint64(request.answerTimeoutMs) * 1000000;
    baseHardDeadline = answerDeadline + wireMs(kMaxFrame) + settings.interByteMs;
    hardDeadline = std::max(hardDeadline, baseHardDeadline);
    growBound();
    if (state == State::Receiving && !collector.hasPartial()) armDeadline();
  }

  void onBytesWritten(qint64 n) {
    if (state != State::Sending) return;
    written += n;
    if (written < frame.size()) return;
    sendTimer.stop();
    state = State::Receiving;
    // The driver has the whole frame; it leaves the wire one frame time later at most. Its output queue
    // tells when it really has (at once on a pseudo-terminal): polled, never waited for in a drain.
    const qint64 t = now();
    answerDeadline = t + wireMs(frame.size()) + request.answerTimeoutMs;
    answerDeadlineNs = MonotonicNs() + qint64(wireMs(frame.size()) + request.answerTimeoutMs) * 1000000;
    // Past this, even a frame still arriving is cut off: a flood cannot hold the line. A frame of our
    // device that comes slowly but within the inter-byte time moves it on (growBound()).
    baseHardDeadline = answerDeadline + wireMs(kMaxFrame) + settings.interByteMs;
    hardDeadline = baseHardDeadline;
    growBound();
    if (pseudoTerminal || outputQueued() == 0) {
      transmitted();
      return;
    }
    txEnd = t + wireMs(frame.size());
    txTimer.start(1);
    if (!collector.hasPartial()) armDeadline();
  }

  void onTxPoll() {
    if (state != State::Receiving) {
      txTimer.stop();
      return;
    }
    if (outputQueued() == 0 || now() >= txEnd) transmitted();
  }

  // The time a frame of our device may take: its length as known so far, each byte at the line's speed
  // with up to an inter-byte gap before it, from the frame's first byte.
  void growBound() {
    if (state != State::Receiving || !collector.partialIsOurs()) return;
    const qint64 need = std::min(collector.partialNeed(), kMaxFrame);
    const qint64 perByteUs = (static_cast<qint64>(bitsPerChar()) * 1000000 + std::max(settings.baud, 1) - 1) /
                                 std::max(settings.baud, 1) +
                             static_cast<qint64>(settings.interByteMs) * 1000;
    const qint64 bound = partialStart + (need * perByteUs + 999) / 1000 + settings.interByteMs;
    hardDeadline = std::max(baseHardDeadline, bound);
  }

  void armDeadline() {
    const qint64 left = answerDeadlineNs - MonotonicNs();
    if (left <= 0) {
      // What the driver holds came before we looked: the answer goes on (or is whole) with it.
      if (catchUp()) return;
      collector.timeout();
      attemptDone();
      return;
    }
    if (answerAlarm.startAt(answerDeadlineNs)) {
      timer.stop();
      return;
    }
    // Whole milliseconds, rounded up; the time is checked again when the timer fires.
    timer.start(static_cast<int>((left + 999999) / 1000000));
  }

  void onAnswerAlarm() {
    answerAlarm.take();
    // Rung late for an attempt that has bytes coming or is over: theirs are other timers.
    if (state != State::Receiving || collector.hasPartial()) return;
    armDeadline();
  }

  // After bytes were taken and the attempt goes on.
  void afterProgress() {
    // A frame that has begun is timed by its bytes.
    if (collector.hasPartial()) answerAlarm.stop();
    if (collector.hasPartial() && state == State::Receiving) {
      growBound();
      const qint64 left = hardDeadline - now();
      if (left <= 0) {
        // Bytes the driver still holds belong to the frame being cut off: the port reads them once more
        // (a frame they make whole stands), then the frame is cut, however much more is coming.
        if (!cutLooked && heldInDriver()) {
          cutLooked = true;
          ++stats.caughtUp;
          timer.start(0);
          return;
        }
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

  // Everything the port holds now: what QSerialPort has buffered and what is still in the driver.
  QByteArray takeInput() {
    QByteArray data = port.readAll();
    const int fd = static_cast<int>(port.handle());
    if (fd < 0) return data;
    char chunk[512];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) {
        data.append(chunk, n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return data;  // empty, or a failure the port's own notification reports
    }
  }

  bool heldInDriver() const {
    int n = 0;
    const int fd = static_cast<int>(port.handle());
    return port.bytesAvailable() > 0 || (fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0 && n > 0);
  }

  // Before a wait ends on silence: bytes in the driver are not silence. True when the decision waits
  // for them (the attempt then goes on or ends with them, its timers set again).
  bool catchUp() {
    if (!heldInDriver()) return false;
    if (port.bytesAvailable() > 0) {
      ++stats.caughtUp;
      onInput(port.readAll());
      return true;
    }
    if (!lookedAgain) {
      // The port's notification is due in this pass of the loop or the next: the bytes come through it.
      // Read behind its back, they would leave it a read of nothing, which stops the port's reading.
      lookedAgain = true;
      ++stats.caughtUp;
      timer.start(0);
      return true;
    }
    // The port is not reading them (it stopped on a read of nothing): take them ourselves.
    onInput(takeInput());
    return true;
  }

  void noteInput(const QByteArray &data) {
    lastByte = now();
    qCDebug(lcFrames, "RX %s", qPrintable(ToHex(data)));
  }

  void onReadyRead() {
    const QByteArray data = port.readAll();
    if (!data.isEmpty()) onInput(data);
  }

  void onInput(const QByteArray &data) {
    noteInput(data);
    lookedAgain = false;
    switch (state) {
      case State::Idle:
        stats.bytesDropped += static_cast<std::uint64_t>(data.size());
        trace(LineEvent::Kind::Dropped, data);
        return;
      case State::Quiet:
        // The rest of a bad frame or a late answer: wait for the line to fall silent, within bounds.
        stats.bytesDropped += static_cast<std::uint64_t>(data.size());
        trace(LineEvent::Kind::Dropped, data);
        onQuietBytes();
        return;
      case State::Sending:
      case State::Receiving:
        break;
    }
    trace(LineEvent::Kind::Received, data);
    if (!collector.hasPartial()) partialStart = now();
    const AnswerCollector::Status status = collector.feed(data);
    traceLate();
    if (status == AnswerCollector::Status::Done) {
      attemptDone();
      return;
    }
    afterProgress();
  }

  void onTimer() {
    switch (state) {
      case State::Idle:
        return;
      case State::Quiet:
        beginAttempt();
        return;
      case State::Sending:
      case State::Receiving:
        break;
    }
    if (collector.hasPartial()) {
      // A gap only if the driver holds nothing: a late pass of the event loop is no silence on the line.
      if (catchUp()) return;
      if (collector.gap() == AnswerCollector::Status::Done) {
        attemptDone();
        return;
      }
      afterProgress();
      return;
    }
    // Without an alarm: armDeadline() ends the attempt once the time is up, or waits the rest.
    if (state == State::Receiving) armDeadline();
  }

  void onSendTimeout() {
    if (state == State::Sending) finishTransaction(kCannotSend, {});
  }

  void attemptDone() {
    traceLate();
    timer.stop();
    answerAlarm.stop();
    if (state == State::Sending) {
      sendTimer.stop();
      staleOutput = true;
    }
    echo = collector.echo();
    stats.foreignFrames += static_cast<std::uint64_t>(collector.foreignFrames() + collector.noiseFrames());
    if (collector.echoSkipped()) ++stats.echoesSkipped;
    const int r = collector.result();
    trace(LineEvent::Kind::Attempt, {}, r);
    if (IsFinal(r) || --attemptsLeft <= 0) {
      finishTransaction(r, collector.answerPdu());
      return;
    }
    if (lineQuiet()) {
      beginAttempt();
      return;
    }
    waitForQuiet();
  }

  // Whether the device is really gone: hung up, failing with ENXIO/EIO, or its node removed. A read of
  // nothing alone is not that: a notification that was due when the input was flushed reads 0 bytes,
  // and the port then reports a read error with whatever errno was left from before.
  bool deviceGone(QString *why) const {
    const int fd = static_cast<int>(port.handle());
    if (fd < 0) {
      *why = QStringLiteral("the device is closed");
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) < 0 && errno != EINTR) {
      *why = ErrnoText(errno);
      return true;
    }
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
      *why = QStringLiteral("the device hung up");
      return true;
    }
    termios t{};
    if (::tcgetattr(fd, &t) != 0 && (errno == EIO || errno == ENXIO || errno == ENODEV || errno == EBADF)) {
      *why = ErrnoText(errno);
      return true;
    }
    struct stat open {
    }, named{};
    if (::fstat(fd, &open) == 0 && (::stat(QFile::encodeName(settings.devicePath).constData(), &named) != 0 ||
                                    named.st_rdev != open.st_rdev)) {
      *why = QStringLiteral("the device was removed");
      return true;
    }
    return false;
  }

  void onError(QSerialPort::SerialPortError e) {
    if (e == QSerialPort::NoError || openingPort) return;
    if (e == QSerialPort::ResourceError || e == QSerialPort::ReadError) {
      QString why;
      if (deviceGone(&why)) {
        queueLoss(why);
        return;
      }
      ++stats.emptyReads;
      port.clearError();
      // On a resource error the port has stopped reading: let it read again.
      if (e == QSerialPort::ResourceError && !resumeQueued) {
        resumeQueued = true;
        QMetaObject::invokeMethod(
            q, [this, opening = openings] { resumeReading(opening); }, Qt::QueuedConnection);
      }
      return;
    }
    port.clearError();
    if (e == QSerialPort::WriteError && state == State::Sending) finishTransaction(kCannotSend, {});
  }

  void queueLoss(const QString &why) {
    // Closing inside the port's own notification is unsafe; do it from the event loop.
    lossText = why;
    if (lossQueued) return;
    lossQueued = true;
    QMetaObject::invokeMethod(
        q, [this, opening = openings] { lineLost(opening); }, Qt::QueuedConnection);
  }

  // A read through the port arms its notification again (QSerialPort does when asked for data it has
  // not got). Opening the device again instead would flush an answer on its way.
  void resumeReading(std::uint64_t opening) {
    resumeQueued = false;
    if (opening != openings || !port.isOpen() || lossQueued) return;
    const QByteArray rest = port.readAll();
    if (!rest.isEmpty()) onInput(rest);
  }

  void lineLost(std::uint64_t opening) {
    lossQueued = false;
    // Closed, or opened again since: the loss was of a device we no longer hold.
    if (opening != openings || !port.isOpen()) return;
    const QString text = QStringLiteral("%1: %2").arg(settings.devicePath, lossText);
    q->close();
    Q_EMIT q->lineLost(text);
  }

  bool openPort(QString *error);
  void closePort();
  bool applyRs485(int fd, QString *error);
  void applyLowLatency(int fd);
  void restoreDriver(int fd);
  void warn(const QString &text);
};

bool Master::Impl::openPort(QString *error) {
  auto fail = [&](const QString &text) {
    if (error) *error = text;
    closePort();
    return false;
  };
  const QString &path = settings.devicePath;
  ++openings;
  openWarnings.clear();
  openingPort = true;
  const auto opened = qScopeGuard([this] { openingPort = false; });
  port.setPortName(path);
  if (!port.open(QIODevice::ReadWrite))
    return fail(QStringLiteral("cannot open %1: %2").arg(path, OpenFailureCause(path, port)));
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
  QString rs485Error;
  if (!applyRs485(fd, &rs485Error)) return fail(rs485Error);
  applyLowLatency(fd);
  port.clear(QSerialPort::AllDirections);
  return true;
}

// FTDI adapters hold what they received up to their 16 ms latency timer; the driver's low-latency flag
// makes that 1 ms, for as long as we hold the port. Other drivers are left alone.
void Master::Impl::applyLowLatency(int fd) {
  lowLatencySet = false;
  const QString tty = QFileInfo(QFileInfo(settings.devicePath).canonicalFilePath()).fileName();
  const QString driver =
      QFileInfo(QFileInfo(QStringLiteral("/sys/class/tty/%1/device/driver").arg(tty)).symLinkTarget())
          .fileName();
  if (driver != QLatin1String("ftdi_sio")) return;
  serial_struct ss{};
  if (::ioctl(fd, TIOCGSERIAL, &ss) != 0) {
    warn(QStringLiteral("%1: cannot read the driver's flags for low latency: %2")
             .arg(settings.devicePath, ErrnoText(errno)));
    return;
  }
  // The flag is unsigned, the field it lives in an int.
  if (ss.flags & static_cast<int>(ASYNC_LOW_LATENCY)) return;
  ss.flags |= static_cast<int>(ASYNC_LOW_LATENCY);
  if (::ioctl(fd, TIOCSSERIAL, &ss) != 0) {
    warn(QStringLiteral("%1: the driver refused low latency (%2); answers may come up to 16 ms late")
             .arg(settings.devicePath, ErrnoText(errno)));
    return;
  }
  lowLatencySet = true;
}

void Master::Impl::warn(const QString &text) {
  openWarnings.append(text);
  qCWarning(lcLine).noquote() << text;
}

bool Master::Impl::applyRs485(int fd, QString *error) {
  rs485Before.reset();
  if (!settings.rs485) return true;  // the driver's mode stays whatever it is
  serial_rs485 conf;
  std::memset(&conf, 0, sizeof conf);
  if (const int err = rs485Io.get ? rs485Io.get(fd, conf) : ENOTTY; err != 0) {
    // Adapters that switch direction themselves have no such mode; that is fine.
    if (IsRs485Refusal(err)) return true;
    *error =
        QStringLiteral("%1: cannot read the RS-485 settings: %2").arg(settings.devicePath, ErrnoText(err));
    return false;
  }
  const bool enabled = (conf.flags & SER_RS485_ENABLED) != 0;
  if (enabled == *settings.rs485) return true;
  serial_rs485 wanted = conf;
  if (*settings.rs485)
    wanted.flags |= SER_RS485_ENABLED;
  else
    wanted.flags &= ~static_cast<__u32>(SER_RS485_ENABLED);
  if (const int err = rs485Io.set ? rs485Io.set(fd, wanted) : ENOTTY; err != 0) {
    // The driver has the mode but will not change it: the line works as the driver has it.
    if (IsRs485Refusal(err)) {
      warn(QStringLiteral("%1: the driver refused to %2 RS-485 (%3); it stays %4")
               .arg(settings.devicePath,
                    *settings.rs485 ? QStringLiteral("enable") : QStringLiteral("disable"), ErrnoText(err),
                    enabled ? QStringLiteral("on") : QStringLiteral("off")));
      return true;
    }
    *error = QStringLiteral("%1: cannot %2 RS-485: %3")
                 .arg(settings.devicePath,
                      *settings.rs485 ? QStringLiteral("enable") : QStringLiteral("disable"), ErrnoText(err));
    return false;
  }
  rs485Before = enabled;
  return true;
}

// The driver's settings as they are now, with only our flags turned back: whatever else changed since
// the open (another program, the administrator) stays.
void Master::Impl::restoreDriver(int fd) {
  if (rs485Before && rs485Io.get && rs485Io.set) {
    serial_rs485 conf;
    std::memset(&conf, 0, sizeof conf);
    if (rs485Io.get(fd, conf) == 0 && ((conf.flags & SER_RS485_ENABLED) != 0) != *rs485Before) {
      if (*rs485Before)
        conf.flags |= SER_RS485_ENABLED;
      else
        conf.flags &= ~static_cast<__u32>(SER_RS485_ENABLED);
      rs485Io.set(fd, conf);
    }
  }
  rs485Before.reset();
  if (lowLatencySet) {
    serial_struct ss{};
    if (::ioctl(fd, TIOCGSERIAL, &ss) == 0 && (ss.flags & static_cast<int>(ASYNC_LOW_LATENCY))) {
      ss.flags &= ~static_cast<int>(ASYNC_LOW_LATENCY);
      ::ioctl(fd, TIOCSSERIAL, &ss);
    }
  }
  lowLatencySet = false;
}

void Master::Impl::closePort() {
  if (!port.isOpen()) return;
  restoreDriver(static_cast<int>(port.handle()));
  port.close();
}

// Marks a call of the owner's for as long as it runs.
struct Master::Entered {
  explicit Entered(Impl &impl) : d(impl) { ++d.entered; }
  ~Entered() { --d.entered; }
  Entered(const Entered &) = delete;
  Entered &operator=(const Entered &) = delete;
  Impl &d;
};

Master::Master(QObject *parent) : QObject(parent), d_(std::make_unique<Impl>(this)) {
  d_->clock.start();
  d_->timer.setSingleShot(true);
  d_->timer.setTimerType(Qt::PreciseTimer);
  d_->sendTimer.setSingleShot(true);
  d_->sendTimer.setTimerType(Qt::PreciseTimer);
  connect(&d_->port, &QSerialPort::readyRead, this, [this] { d_->onReadyRead(); });
  connect(&d_->port, &QSerialPort::bytesWritten, this, [this](qint64 n) { d_->onBytesWritten(n); });
  connect(&d_->port, &QSerialPort::errorOccurred, this,
          [this](QSerialPort::SerialPortError e) { d_->onError(e); });
  connect(&d_->timer, &QTimer::timeout, this, [this] { d_->onTimer(); });
  if (QSocketNotifier *alarm = d_->answerAlarm.notifier())
    connect(alarm, &QSocketNotifier::activated, this, [this] { d_->onAnswerAlarm(); });
  d_->txTimer.setTimerType(Qt::PreciseTimer);
  connect(&d_->txTimer, &QTimer::timeout, this, [this] { d_->onTxPoll(); });
  connect(&d_->sendTimer, &QTimer::timeout, this, [this] { d_->onSendTimeout(); });
}

Master::~Master() {
  QObject::disconnect(&d_->port, nullptr, this, nullptr);
  d_->closePort();
}

bool Master::open(const LineSettings &settings, QString *error) {
  close();
  auto fail = [&](const QString &text) {
    if (error) *error = text;
    return false;
  };
  if (settings.devicePath.isEmpty()) return fail(QStringLiteral("no serial device given"));
  if (settings.baud <= 0) return fail(QStringLiteral("invalid baud rate %1").arg(settings.baud));
  d_->settings = settings;
  d_->settings.interByteMs = std::clamp(settings.interByteMs, 1, kMaxAnswerTimeoutMs);
  if (!d_->openPort(error)) return false;
  d_->echo = EchoMode::Unknown;
  d_->stats = {};
  d_->staleOutput = false;
  d_->needQuiet = false;
  d_->recent.clear();
  d_->lastByte = -1000000;
  // A pseudo-terminal has no wire: what its driver took has been sent.
  d_->pseudoTerminal = IsPseudoTerminal(static_cast<int>(d_->port.handle()));
  return true;
}

void Master::close() {
  const Entered in(*d_);
  if (d_->state == Impl::State::Sending)
    d_->finishTransaction(kCannotSend, {});
  else if (d_->state != Impl::State::Idle)
    d_->finishTransaction(kNoAnswer, {});
  d_->staleOutput = false;
  d_->closePort();
}

QStringList Master::openWarnings() const {
  return d_->openWarnings;
}

bool Master::isOpen() const {
  return d_->port.isOpen();
}

std::uint64_t Master::start(const Request &request) {
  if (busy()) return 0;
  const Entered in(*d_);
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
  d_->attempt = 0;
  d_->beginRequest();
  return id;
}

void Master::cancel() {
  const Entered in(*d_);
  if (d_->state == Impl::State::Idle) {
    d_->pending.remove(d_->current);
    return;
  }
  if (d_->state == Impl::State::Sending) d_->staleOutput = true;
  d_->timer.stop();
  d_->answerAlarm.stop();
  d_->sendTimer.stop();
  // Its answer may still be coming: the next request waits for quiet, and takes it for noise.
  d_->needQuiet = true;
  d_->state = Impl::State::Idle;
  d_->pending.remove(d_->current);
}

bool Master::busy() const {
  return d_->state != Impl::State::Idle;
}

Statistics Master::statistics() const {
  return d_->stats;
}

void Master::setTracing(bool on) {
  d_->tracing = on;
}

void Master::setRs485Io(Rs485Io io) {
  d_->rs485Io = std::move(io);
}

}  // namespace modbus
