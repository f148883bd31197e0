#include "RemoteDispatch.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <algorithm>
#include <utility>

#include "LocalWait.h"
#include "OleServer.h"

namespace platform::ole {

namespace {
// How long a call waits on its link alone before the event loop takes over the wait.
constexpr int kWaitOnTheLinkMs = 20;
}  // namespace

QString LostText(const QString &peer, const QString &why) {
  return QStringLiteral("Связь с сервером ModBus %1 потеряна: %2").arg(peer, why);
}

RemoteDispatch::RemoteDispatch(std::unique_ptr<LinkStream> stream, const Options &options)
    : stream_(std::move(stream)), options_(options) {
  lastHeard_.start();
  const auto step = [this](void (RemoteDispatch::*run)()) {
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    timer->setInterval(0);
    QObject::connect(timer.get(), &QTimer::timeout, stream_.get(), [this, run] { (this->*run)(); });
    return timer;
  };
  flushTimer_ = step(&RemoteDispatch::FlushPosted);
  deliveryTimer_ = step(&RemoteDispatch::Deliver);
  QObject::connect(stream_.get(), &LinkStream::readyRead, stream_.get(), [this] { Pump(); });
  QObject::connect(stream_.get(), &LinkStream::closed, stream_.get(),
                   [this](const QString &why) { OnClosed(why); });
  if (options_.pingIntervalMs > 0) {
    pingTimer_ = std::make_unique<QTimer>();
    QObject::connect(pingTimer_.get(), &QTimer::timeout, stream_.get(), [this] { Ping(); });
    pingTimer_->start(options_.pingIntervalMs);
  }
}

RemoteDispatch::~RemoteDispatch() {
  pingTimer_.reset();
  flushTimer_.reset();
  deliveryTimer_.reset();
  stream_->disconnect();
  stream_->abort();
}

std::shared_ptr<RemoteDispatch> RemoteDispatch::Open(std::unique_ptr<LinkStream> stream, const QUuid &clsid,
                                                     const Options &options) {
  const QString peer = stream->peer();
  std::shared_ptr<RemoteDispatch> d(new RemoteDispatch(std::move(stream), options));
  wire::Message hello;
  hello.kind = wire::Kind::Hello;
  hello.clsid = clsid;
  if (!d->stream_->write(wire::Encode(hello)))
    throw EOleSysError(QStringLiteral("Не удается отправить приветствие серверу ModBus %1").arg(peer),
                       RPC_E_DISCONNECTED);
  // Bytes that came with the connection are read before waiting.
  d->Pump();
  if (!d->Await([&d] { return d->welcome_.has_value(); }, options.callTimeoutMs)) {
    if (d->closed_)
      throw EOleSysError(QStringLiteral("Сервер ModBus %1 закрыл соединение, не ответив на приветствие: %2")
                             .arg(peer, d->closeReason_),
                         RPC_E_DISCONNECTED);
    throw EOleSysError(QStringLiteral("Сервер ModBus %1 не ответил на приветствие за %2 с")
                           .arg(peer)
                           .arg(options.callTimeoutMs / 1000.0),
                       RPC_E_TIMEOUT);
  }
  const wire::Message &w = *d->welcome_;
  if (Failed(w.status)) {
    throw EOleSysError(
        w.text.isEmpty()
            ? QStringLiteral("Сервер ModBus %1 отказал в соединении (код %2)").arg(peer, HexStatus(w.status))
            : w.text,
        w.status);
  }
  if (w.version != wire::kProtocolVersion) {
    throw EOleSysError(QStringLiteral("Сервер ModBus %1 использует протокол версии %2, а эта программа - %3")
                           .arg(peer)
                           .arg(w.version)
                           .arg(wire::kProtocolVersion),
                       E_FAIL);
  }
  return d;
}

bool RemoteDispatch::Supports(const QUuid &iid) const {
  return options_.interfaces.contains(iid);
}

HRESULT RemoteDispatch::Invoke(int slot, const QVariantList &args, QVariant *result) {
  // A handler run by the nested loop may release this object; it lives until the call is over.
  const std::shared_ptr<RemoteDispatch> self = shared_from_this();
  const auto fail = [result](HRESULT status, const QString &text) {
    if (result) *result = text;
    return status;
  };
  if (closed_) {
    return fail(RPC_E_DISCONNECTED, LostText(stream_->peer(), closeReason_));
  }
  wire::Message call;
  call.kind = wire::Kind::Call;
  call.id = ++nextId_;
  call.slot = slot;
  call.args = args;
  const QByteArray frame = wire::Encode(call);
  if (frame.isEmpty())
    return fail(DISP_E_TYPEMISMATCH,
                QStringLiteral("Аргументы вызова %1 нельзя передать серверу ModBus").arg(slot));
  const qint64 id = call.id;
  if (!Send(frame)) {
    return fail(RPC_E_DISCONNECTED, LostText(stream_->peer(), closeReason_));
  }
  waiting_.insert(id);
  ++inCall_;
  Await([this, id] { return answers_.contains(id); }, options_.callTimeoutMs);
  --inCall_;
  waiting_.remove(id);
  if (!held_.isEmpty() || (closed_ && !lossDelivered_)) ScheduleDelivery();
  if (answers_.contains(id)) {
    const Answer a = answers_.take(id);
    // The server answers in order: every one-way call sent before this one is settled.
    oneWay_.removeIf([id](qint64 posted) { return posted < id; });
    if (failedPost_) {
      const Answer f = *std::exchange(failedPost_, std::nullopt);
      if (result) *result = f.value;
      return f.status;
    }
    if (result) *result = a.value;
    return a.status;
  }
  if (closed_) {
    return fail(RPC_E_DISCONNECTED, LostText(stream_->peer(), closeReason_));
  }
  return fail(RPC_E_TIMEOUT, QStringLiteral("Сервер ModBus %1 не ответил на вызов %2 за %3 с")
                                 .arg(stream_->peer())
                                 .arg(slot)
                                 .arg(options_.callTimeoutMs / 1000.0));
}

HRESULT RemoteDispatch::Post(int slot, const QVariantList &args, QVariant *error) {
  if (closed_) {
    if (error) *error = LostText(stream_->peer(), closeReason_);
    return RPC_E_DISCONNECTED;
  }
  wire::Message call;
  call.kind = wire::Kind::Call;
  call.id = ++nextId_;
  call.slot = slot;
  call.args = args;
  call.oneWay = true;
  const QByteArray frame = wire::Encode(call);
  if (frame.isEmpty()) {
    if (error) *error = QStringLiteral("Аргументы вызова %1 нельзя передать серверу ModBus").arg(slot);
    return DISP_E_TYPEMISMATCH;
  }
  posted_ += frame;
  oneWay_.insert(call.id);
  // Written by the next call at the latest; without one, from the event loop.
  if (!flushTimer_->isActive()) flushTimer_->start();
  return S_OK;
}

bool RemoteDispatch::Send(const QByteArray &frame) {
  if (posted_.isEmpty()) return stream_->write(frame);
  // One write, so the server reads the held calls and this one together.
  flushTimer_->stop();
  QByteArray all = std::exchange(posted_, QByteArray());
  all += frame;
  return stream_->write(all);
}

void RemoteDispatch::FlushPosted() {
  if (posted_.isEmpty() || closed_) return;
  // A link that cannot take them is ending; its end is told as any other.
  stream_->write(std::exchange(posted_, QByteArray()));
}

bool RemoteDispatch::Probe() {
  if (!closed_) stream_->waitForReadyRead(0);
  return !closed_;
}

void RemoteDispatch::Advise(IEventSink *sink) {
  if (sink && std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) sinks_.push_back(sink);
}

void RemoteDispatch::Unadvise(IEventSink *sink) {
  sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
}

void RemoteDispatch::Pump() {
  if (closed_) return;
  const QByteArray bytes = stream_->readAll();
  if (!bytes.isEmpty()) lastHeard_.restart();
  reader_.append(bytes);
  for (;;) {
    wire::Message m;
    QString error;
    const auto status = reader_.next(&m, &error);
    if (status == wire::FrameReader::Status::NeedMore) return;
    if (status == wire::FrameReader::Status::Bad) {
      OnClosed(QStringLiteral("сервер прислал неверное сообщение"));
      stream_->abort();
      return;
    }
    switch (m.kind) {
      case wire::Kind::Welcome:
        if (!welcome_) welcome_ = std::move(m);
        break;
      case wire::Kind::Return:
        // An answer nobody waits for any more (its call timed out) is dropped.
        if (waiting_.contains(m.id)) {
          answers_.insert(m.id, Answer{m.status, m.value});
        } else if (oneWay_.remove(m.id) && Failed(m.status) && !failedPost_) {
          // A server that answers one-way calls too: the first failure is the next call's.
          failedPost_ = Answer{m.status, m.value};
        }
        break;
      case wire::Kind::Event:
        held_.append(std::move(m));
        if (inCall_ == 0) ScheduleDelivery();
        break;
      case wire::Kind::Pong:
        break;
      case wire::Kind::Hello:
      case wire::Kind::Call:
      case wire::Kind::Ping:
        OnClosed(QStringLiteral("сервер прислал сообщение, которое посылает только клиент"));
        stream_->abort();
        return;
    }
  }
}

void RemoteDispatch::OnClosed(const QString &why) {
  if (closed_) return;
  closed_ = true;
  closeReason_ = why;
  if (pingTimer_) pingTimer_->stop();
  // The sinks learn of it from the event loop, after what came before; a call in progress returns first.
  if (inCall_ == 0) ScheduleDelivery();
}

void RemoteDispatch::Ping() {
  if (closed_ || !welcome_) return;
  if (lastHeard_.elapsed() >= options_.silenceLimitMs) {
    OnClosed(QStringLiteral("сервер не отвечает %1 с").arg(lastHeard_.elapsed() / 1000));
    stream_->abort();
    return;
  }
  wire::Message ping;
  ping.kind = wire::Kind::Ping;
  ping.id = ++nextId_;
  Send(wire::Encode(ping));
}

bool RemoteDispatch::Await(const std::function<bool()> &done, int timeoutMs) {
  // Most answers come within a millisecond: wait on the link itself first, so the window does not repaint
  // and run its timers inside every call. Past that, the event loop waits, so nothing blocks for long.
  QDeadlineTimer deadline(timeoutMs);
  QDeadlineTimer onTheLink(std::min(kWaitOnTheLinkMs, timeoutMs));
  while (!done() && !closed_ && !onTheLink.hasExpired()) {
    if (!stream_->waitForReadyRead(int(std::max<qint64>(1, onTheLink.remainingTime())))) break;
  }
  return WaitFor(done, int(std::max<qint64>(0, deadline.remainingTime())));
}

bool RemoteDispatch::WaitFor(const std::function<bool()> &done, int timeoutMs) {
  if (done()) return true;
  if (closed_) return false;
  LocalWait wait(timeoutMs);
  // Connected after Pump, so the answer is already stored when this runs.
  QObject::connect(stream_.get(), &LinkStream::readyRead, wait.context(), [&] {
    if (done() || closed_) wait.finish();
  });
  wait.finishOn(stream_.get(), &LinkStream::closed);
  wait.exec();
  return done();
}

void RemoteDispatch::ScheduleDelivery() {
  if (!deliveryTimer_->isActive()) deliveryTimer_->start();
}

void RemoteDispatch::Deliver() {
  // Inside a call (a nested loop ran this): the call schedules delivery when it is over.
  if (inCall_ > 0) return;
  const std::shared_ptr<RemoteDispatch> self = shared_from_this();
  while (!held_.isEmpty() && inCall_ == 0) {
    const wire::Message e = held_.takeFirst();
    const std::vector<IEventSink *> snapshot = sinks_;
    for (IEventSink *sink : snapshot) {
      if (std::find(sinks_.begin(), sinks_.end(), sink) != sinks_.end()) sink->Invoke(e.dispId, e.args);
    }
  }
  if (closed_ && held_.isEmpty() && inCall_ == 0 && !lossDelivered_) {
    lossDelivered_ = true;
    const std::vector<IEventSink *> snapshot = sinks_;
    for (IEventSink *sink : snapshot) {
      if (std::find(sinks_.begin(), sinks_.end(), sink) != sinks_.end()) sink->LinkLost(closeReason_);
    }
  }
}

}  // namespace platform::ole
