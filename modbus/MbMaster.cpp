#include "MbMaster.h"

#include "Alarm.h"
#include "AnswerCollector.h"
#include "Frames.h"

#include <QLoggingCategory>
#include <QMetaObject>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <deque>

namespace modbus {

namespace {

Q_LOGGING_CATEGORY(lcFrames, kFrameLogCategory, QtInfoMsg)

constexpr qint64 kNsPerMs = 1000000;
// Long before any byte: the line counts as quiet from the start.
constexpr qint64 kLongAgo = -1000000 * kNsPerMs;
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
bool IsFinal(int result) {
  // A device that answered in good order has said its word; only line faults are worth another attempt.
  return result == kOk || (result >= kException1 && result <= kException2) || result == kUnknownError ||
         result == kCannotSend;
}

}  // namespace

struct Master::Impl {
  // Quiet: after a failed attempt or transaction, waiting for the line to fall silent.
  enum class State { Idle, Quiet, Sending, Receiving };

  explicit Impl(Master *master) : q(master) {}

  Master *q;
  LineDeviceFactory factory = MakeLineDevice;
  std::unique_ptr<LineDevice> device;
  LineSettings settings;
  LineTiming timing;
  State state = State::Idle;
  Request request;
  QByteArray frame;
  int attemptsLeft = 0;
  std::uint64_t current = 0;
  std::uint64_t nextId = 0;
  qint64 written = 0;
  bool staleOutput = false;
  bool needQuiet = false;  // the last transaction failed: its rest may still be on the way
  bool tracing = false;
  EchoMode echo = EchoMode::Unknown;
  AnswerCollector collector;
  // The requests put on the line lately (each address and PDU once, newest last): their late answers
  // are noise for the current one.
  struct Asked {
    std::uint8_t address;
    QByteArray pdu;
    qint64 at;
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
  QTimer sendTimer;   // the device must take the frame within its wire time and some slack
  // Instants on one clock, MonotonicNs().
  qint64 answerDeadline = 0;  // the first byte of the answer must have come
  qint64 baseHardDeadline = 0;
  qint64 hardDeadline = 0;     // even a frame still arriving is cut off
  qint64 quietDeadline = 0;    // the quiet wait ends, silent or not
  qint64 partialStart = 0;     // the first byte of the frame being received
  qint64 lastByte = kLongAgo;  // the last byte that came, in any state
  qint64 attemptStart = 0;
  QSet<std::uint64_t> pending;  // finished() queued and not yet delivered
  int entered = 0;              // inside start(), close() or cancel(): a finish waits for the event loop
  Statistics stats;

  // The silence that ends a frame on the wire: 3.5 characters, and never less than a timer can tell.
  qint64 quietNs() const {
    const qint64 baud = std::max<qint64>(timing.baud, 1);
    const qint64 t35 = (35LL * timing.bitsPerChar * 1000 + 10 * baud - 1) / (10 * baud);
    return std::max<qint64>(t35, kMinQuietMs) * kNsPerMs;
  }
  static qint64 now() { return MonotonicNs(); }
  // A QTimer for a span of the clock, in whole milliseconds rounded up.
  static void startIn(QTimer &t, qint64 ns) {
    t.start(static_cast<int>((std::max<qint64>(ns, 0) + kNsPerMs - 1) / kNsPerMs));
  }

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
    while (!recent.empty() && t - recent.front().at > kRecentMs * kNsPerMs) recent.pop_front();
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

  // Nothing came during the attempt and for quietNs() before it: no rest of anything can be on its way,
  // and a quiet wait would only add to every silent address.
  bool lineQuiet() const { return lastByte < attemptStart && now() - lastByte >= quietNs(); }

  void finishTransaction(int result, const QByteArray &pdu) {
    timer.stop();
    answerAlarm.stop();
    if (state == State::Sending) staleOutput = true;
    sendTimer.stop();
    state = State::Idle;
    // A failed transaction may leave its rest on the line; the next one waits for quiet first.
    needQuiet = result != kOk && !lineQuiet();
    trace(LineEvent::Kind::Finished, {}, result);
    // Last: a receiver may start the next transaction at once.
    deliverFinish(current, Outcome{result, result == kOk ? pdu : QByteArray()});
  }

  // Waits until no byte came for quietNs(), within kMaxQuietWaitMs, then sends the next attempt;
  // what came meanwhile is dropped.
  void waitForQuiet() {
    state = State::Quiet;
    quietDeadline = now() + kMaxQuietWaitMs * kNsPerMs;
    startIn(timer, quietNs());
  }

  void onQuietBytes() {
    const qint64 left = quietDeadline - now();
    startIn(timer, std::min(quietNs(), left));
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
    attemptStart = now();
    if (staleOutput) {
      device->discardOutput();
      staleOutput = false;
    }
    // Stale bytes (a late answer, noise) must never be read as this attempt's answer.
    const QByteArray buffered = device->discardInput();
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
    startIn(sendTimer, timing.wireNs(frame.size()) + kSendSlackMs * kNsPerMs);
    if (!device->write(frame)) finishTransaction(kCannotSend, {});
  }

  // The request has left the driver: the answer time runs from now.
  void transmitted() {
    answerDeadline = now() + request.answerTimeoutMs * kNsPerMs + timing.latencyNs;
    baseHardDeadline = answerDeadline + timing.wireNs(kMaxFrame) + settings.interByteMs * kNsPerMs;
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
    // The device has the whole frame; it leaves the wire one frame time later at most, unless the
    // device tells sooner.
    answerDeadline =
        now() + timing.wireNs(frame.size()) + request.answerTimeoutMs * kNsPerMs + timing.latencyNs;
    // Past this, even a frame still arriving is cut off: a flood cannot hold the line. A frame of our
    // device that comes slowly but within the inter-byte time moves it on (growBound()).
    baseHardDeadline = answerDeadline + timing.wireNs(kMaxFrame) + settings.interByteMs * kNsPerMs;
    hardDeadline = baseHardDeadline;
    growBound();
    if (device->watchDrain()) {
      transmitted();
      return;
    }
    if (!collector.hasPartial()) armDeadline();
  }

  void onDrained() {
    if (state == State::Receiving) transmitted();
  }

  // The time a frame of our device may take: its length as known so far, each byte at the line's speed
  // with up to an inter-byte gap before it, from the frame's first byte.
  void growBound() {
    if (state != State::Receiving || !collector.partialIsOurs()) return;
    const qint64 need = std::min(collector.partialNeed(), kMaxFrame);
    const qint64 perByteNs = timing.wireNs(1) + settings.interByteMs * kNsPerMs;
    const qint64 bound = partialStart + need * perByteNs + settings.interByteMs * kNsPerMs;
    hardDeadline = std::max(baseHardDeadline, bound);
  }

  void armDeadline() {
    const qint64 left = answerDeadline - now();
    if (left <= 0) {
      // What the driver holds came before we looked: the answer goes on (or is whole) with it.
      if (catchUp()) return;
      collector.timeout();
      attemptDone();
      return;
    }
    if (answerAlarm.startAt(answerDeadline)) {
      timer.stop();
      return;
    }
    // The time is checked again when the timer fires.
    startIn(timer, left);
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
        if (!cutLooked && (device->buffered() > 0 || device->heldBelow())) {
          cutLooked = true;
          ++stats.caughtUp;
          timer.start(0);
          return;
        }
        collector.timeout();
        attemptDone();
        return;
      }
      startIn(timer, std::min(settings.interByteMs * kNsPerMs, left));
    } else if (collector.hasPartial())
      timer.start(settings.interByteMs);
    else if (state == State::Receiving)
      armDeadline();
    else
      timer.stop();
  }

  // Before a wait ends on silence: bytes in the driver are not silence. True when the decision waits
  // for them (the attempt then goes on or ends with them, its timers set again).
  bool catchUp() {
    if (device->buffered() == 0 && !device->heldBelow()) return false;
    if (device->buffered() > 0) {
      ++stats.caughtUp;
      onInput(device->read());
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
    onInput(device->readBelow());
    return true;
  }

  void noteInput(const QByteArray &data) {
    lastByte = now();
    qCDebug(lcFrames, "RX %s", qPrintable(ToHex(data)));
  }

  void onReadyRead() {
    const QByteArray data = device->read();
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

  void onWriteFailed() {
    if (state == State::Sending) finishTransaction(kCannotSend, {});
  }

  void onLost(const QString &text) {
    q->close();
    Q_EMIT q->lineLost(text);
  }
};

// Marks a call of the owner's for as long as it runs.
struct Master::Entered {
  explicit Entered(Impl &impl) : d(impl) { ++d.entered; }
  ~Entered() { --d.entered; }
  Entered(const Entered &) = delete;
  Entered &operator=(const Entered &) = delete;
  Impl &d;
};

Master::Master(QObject *parent) : QObject(parent), d_(std::make_unique<Impl>(this)) {
  d_->timer.setSingleShot(true);
  d_->timer.setTimerType(Qt::PreciseTimer);
  d_->sendTimer.setSingleShot(true);
  d_->sendTimer.setTimerType(Qt::PreciseTimer);
  connect(&d_->timer, &QTimer::timeout, this, [this] { d_->onTimer(); });
  if (QSocketNotifier *alarm = d_->answerAlarm.notifier())
    connect(alarm, &QSocketNotifier::activated, this, [this] { d_->onAnswerAlarm(); });
  connect(&d_->sendTimer, &QTimer::timeout, this, [this] { d_->onSendTimeout(); });
}

Master::~Master() {
  if (d_->device) QObject::disconnect(d_->device.get(), nullptr, this, nullptr);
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
  // The old device may be inside its own signal (a loss): it goes once that has returned.
  if (d_->device) {
    QObject::disconnect(d_->device.get(), nullptr, this, nullptr);
    d_->device.release()->deleteLater();
  }
  d_->device = d_->factory(d_->settings);
  if (!d_->device) return fail(QStringLiteral("%1: no device for this line").arg(settings.devicePath));
  LineDevice *dev = d_->device.get();
  connect(dev, &LineDevice::readyRead, this, [this] { d_->onReadyRead(); });
  connect(dev, &LineDevice::written, this, [this](qint64 n) { d_->onBytesWritten(n); });
  connect(dev, &LineDevice::drained, this, [this] { d_->onDrained(); });
  connect(dev, &LineDevice::writeFailed, this, [this] { d_->onWriteFailed(); });
  connect(dev, &LineDevice::lost, this, [this](const QString &text) { d_->onLost(text); });
  if (!dev->open(d_->settings, error)) return false;
  d_->timing = dev->timing();
  d_->echo = EchoMode::Unknown;
  d_->stats = {};
  d_->staleOutput = false;
  d_->needQuiet = false;
  d_->recent.clear();
  d_->lastByte = kLongAgo;
  return true;
}

void Master::close() {
  const Entered in(*d_);
  if (d_->state == Impl::State::Sending)
    d_->finishTransaction(kCannotSend, {});
  else if (d_->state != Impl::State::Idle)
    d_->finishTransaction(kNoAnswer, {});
  d_->staleOutput = false;
  if (d_->device) d_->device->close();
}

QStringList Master::openWarnings() const {
  return d_->device ? d_->device->openWarnings() : QStringList();
}

bool Master::isOpen() const {
  return d_->device && d_->device->isOpen();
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
  if (!isOpen() || d_->frame.isEmpty()) {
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
  Statistics s = d_->stats;
  if (d_->device) s.emptyReads = d_->device->emptyReads();
  return s;
}

void Master::setTracing(bool on) {
  d_->tracing = on;
}

void Master::setDeviceFactory(LineDeviceFactory factory) {
  d_->factory = factory ? std::move(factory) : LineDeviceFactory(MakeLineDevice);
}

}  // namespace modbus
