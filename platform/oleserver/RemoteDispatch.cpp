/*
 * Calls an object in a server process over a message channel, making each call look synchronous.
 * Pump is the one reader: it sorts incoming messages into the greeting, the answers by call id and
 * the held events. Open and Invoke write a message and then sit in WaitFor, a nested event loop,
 * until Pump has stored what they need, the channel closes or time runs out. Events are not handed
 * to sinks during a call; Deliver runs them later from the event loop.
 */
#include "RemoteDispatch.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>

#include "OleServer.h"

namespace platform::ole {

RemoteDispatch::RemoteDispatch(std::unique_ptr<IChannelTransport> transport, const Options &options)
    : transport_(std::move(transport)), options_(options) {
  // Connected here, before any WaitFor makes its own connection: Qt runs slots in connection
  // order, so Pump goes first.
  QObject::connect(transport_.get(), &IChannelTransport::ReadyRead, transport_.get(), [this] { Pump(); });
  QObject::connect(transport_.get(), &IChannelTransport::Closed, transport_.get(),
                   [this](const QString &why) { OnClosed(why); });
}

RemoteDispatch::~RemoteDispatch() {
  // Disconnect first, or the Closed signal from Close() would call back into an object being
  // destroyed.
  transport_->disconnect();
  transport_->Close();
}

std::shared_ptr<RemoteDispatch> RemoteDispatch::Open(std::unique_ptr<IChannelTransport> transport,
                                                     const QUuid &clsid, const Options &options) {
  const QString peer = transport->Peer();
  // A shared_ptr must own the object before the first Pump, because scheduling an event takes
  // weak_from_this(). On each throw below, its release also closes the channel.
  std::shared_ptr<RemoteDispatch> d(new RemoteDispatch(std::move(transport), options));
  wire::Message hello;
  hello.kind = wire::Kind::Hello;
  hello.clsid = clsid;
  if (!d->transport_->Write(wire::Encode(hello)))
    throw EOleSysError(QStringLiteral("cannot send the greeting to the server at %1").arg(peer),
                       RPC_E_DISCONNECTED);
  // Bytes that came with the connection are read before waiting.
  d->Pump();
  if (!d->WaitFor([&d] { return d->welcome_.has_value(); }, options.callTimeoutMs)) {
    if (d->closed_)
      throw EOleSysError(QStringLiteral("the server at %1 closed the connection before greeting: %2")
                             .arg(peer, d->closeReason_),
                         RPC_E_DISCONNECTED);
    throw EOleSysError(QStringLiteral("the server at %1 did not greet within %2 s")
                           .arg(peer)
                           .arg(options.callTimeoutMs / 1000.0),
                       RPC_E_TIMEOUT);
  }
  const wire::Message &w = *d->welcome_;
  // The status goes first, so a refusal is reported with the server's own text even when the
  // versions differ as well.
  if (Failed(w.status)) {
    throw EOleSysError(w.text.isEmpty()
                           ? QStringLiteral("the server at %1 refused the connection (status %2)")
                                 .arg(peer, HexStatus(w.status))
                           : w.text,
                       w.status);
  }
  if (w.version != wire::kProtocolVersion) {
    throw EOleSysError(QStringLiteral("the server at %1 speaks protocol version %2, this program %3")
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
  // On failure the result carries the explanation in place of a value.
  const auto fail = [result](HRESULT status, const QString &text) {
    if (result) *result = text;
    return status;
  };
  if (closed_) {
    return fail(RPC_E_DISCONNECTED, QStringLiteral("the connection to the server at %1 is lost: %2")
                                        .arg(transport_->Peer(), closeReason_));
  }
  wire::Message call;
  call.kind = wire::Kind::Call;
  call.id = ++nextId_;
  call.slot = slot;
  call.args = args;
  const QByteArray frame = wire::Encode(call);
  if (frame.isEmpty())
    return fail(DISP_E_TYPEMISMATCH,
                QStringLiteral("the arguments of call %1 cannot be sent to the server").arg(slot));
  const qint64 id = call.id;
  if (!transport_->Write(frame)) {
    return fail(RPC_E_DISCONNECTED,
                QStringLiteral("cannot send to the server at %1: %2").arg(transport_->Peer(), closeReason_));
  }
  // Must be registered before the wait: Pump drops an answer whose id is not in this set.
  waiting_.insert(id);
  // A counter, not a flag: code run by the nested loop may make a second call, and events stay
  // held until the outermost one ends (1, 2, 1, 0).
  ++inCall_;
  WaitFor([this, id] { return answers_.contains(id); }, options_.callTimeoutMs);
  --inCall_;
  waiting_.remove(id);
  // Pump schedules nothing during a call, so events held meanwhile get their delivery here. If an
  // outer call is still running, Deliver backs off and that call schedules again.
  if (!held_.isEmpty()) ScheduleDelivery();
  // Looked up before closed_: an answer that arrived just before the connection broke still
  // counts.
  if (answers_.contains(id)) {
    const Answer a = answers_.take(id);
    if (result) *result = a.value;
    return a.status;
  }
  if (closed_) {
    return fail(RPC_E_DISCONNECTED,
                QStringLiteral("the connection to the server at %1 was lost during a call: %2")
                    .arg(transport_->Peer(), closeReason_));
  }
  return fail(RPC_E_TIMEOUT, QStringLiteral("the server at %1 did not answer call %2 within %3 s")
                                 .arg(transport_->Peer())
                                 .arg(slot)
                                 .arg(options_.callTimeoutMs / 1000.0));
}

void RemoteDispatch::Advise(IEventSink *sink) {
  // A sink is listed once however often it is attached, so it gets each event once and one
  // Unadvise removes it.
  if (sink && std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) sinks_.push_back(sink);
}

void RemoteDispatch::Unadvise(IEventSink *sink) {
  sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
}

void RemoteDispatch::Pump() {
  if (closed_) return;
  reader_.append(transport_->ReadAll());
  // One read may bring several messages or only part of one; the reader keeps an incomplete rest
  // until the next call.
  for (;;) {
    wire::Message m;
    QString error;
    const auto status = reader_.next(&m, &error);
    if (status == wire::FrameReader::Status::NeedMore) return;
    if (status == wire::FrameReader::Status::Bad) {
      // Recorded before Close(), whose own Closed signal brings a general reason; OnClosed keeps
      // the first.
      OnClosed(QStringLiteral("the server sent a bad message (%1)").arg(error));
      transport_->Close();
      return;
    }
    switch (m.kind) {
      case wire::Kind::Welcome:
        if (!welcome_) welcome_ = std::move(m);
        break;
      case wire::Kind::Return:
        // An answer nobody waits for any more (its call timed out) is dropped.
        if (waiting_.contains(m.id)) answers_.insert(m.id, Answer{m.status, m.value});
        break;
      case wire::Kind::Event:
        held_.append(std::move(m));
        if (inCall_ == 0) ScheduleDelivery();
        break;
      case wire::Kind::Hello:
      case wire::Kind::Call:
        OnClosed(QStringLiteral("the server sent a message only a client sends"));
        transport_->Close();
        return;
    }
  }
}

void RemoteDispatch::OnClosed(const QString &why) {
  if (closed_) return;
  closed_ = true;
  closeReason_ = why;
}

bool RemoteDispatch::WaitFor(const std::function<bool()> &done, int timeoutMs) {
  if (done()) return true;
  // Closed has been emitted already and would not wake the loop, so waiting could only run into
  // the deadline.
  if (closed_) return false;
  QEventLoop loop;
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
  // Connected after Pump, so the answer is already stored when this runs.
  QObject::connect(transport_.get(), &IChannelTransport::ReadyRead, &loop, [&] {
    if (done() || closed_) loop.quit();
  });
  QObject::connect(transport_.get(), &IChannelTransport::Closed, &loop, &QEventLoop::quit);
  deadline.start(timeoutMs);
  // User input is held back, but timers and other sockets still run, so other code may enter this
  // object during the wait.
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  // Asked once more, so an answer stored just as the deadline fired is not lost.
  return done();
}

void RemoteDispatch::ScheduleDelivery() {
  // One posted delivery is enough, as Deliver empties the whole queue.
  if (deliveryPosted_) return;
  deliveryPosted_ = true;
  std::weak_ptr<RemoteDispatch> weak = weak_from_this();
  // Queued, so sinks run from the event loop and not inside Pump or Invoke. The weak pointer lets
  // the object go away before its turn.
  QMetaObject::invokeMethod(
      transport_.get(),
      [weak] {
        if (auto self = weak.lock()) self->Deliver();
      },
      Qt::QueuedConnection);
}

void RemoteDispatch::Deliver() {
  // Cleared first, so events that arrive while sinks run can post another delivery.
  deliveryPosted_ = false;
  // Inside a call (a nested loop ran this): the call schedules delivery when it is over.
  if (inCall_ > 0) return;
  const std::shared_ptr<RemoteDispatch> self = shared_from_this();
  while (!held_.isEmpty() && inCall_ == 0) {
    // Taken off the queue before the sinks run: a sink with its own event loop may start a nested
    // Deliver, which then goes on with the next event.
    const wire::Message e = held_.takeFirst();
    const std::vector<IEventSink *> snapshot = sinks_;
    for (IEventSink *sink : snapshot) {
      // A sink may detach itself or another one while handling the event, so each is looked up
      // again before its pointer is used. One attached meanwhile starts with the next event.
      if (std::find(sinks_.begin(), sinks_.end(), sink) != sinks_.end()) sink->Invoke(e.dispId, e.args);
    }
  }
}

}  // namespace platform::ole
