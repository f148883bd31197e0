#include "Connection.h"

#include <exception>

#include "ComMasterObject.h"
#include "QuornaSrv_TLB.h"
#include "ServerLog.h"

namespace quornasrv {

using platform::wire::Kind;
using platform::wire::Message;

namespace {

// The connections share a thread with the lines: a client's burst of calls gives the lines' timers and
// the other clients a turn after this many.
constexpr int kMessagesPerPass = 64;
// What a connection reads ahead of the messages it handles; the client waits for the rest.
constexpr qint64 kReadAheadBytes = 64 * 1024;

}  // namespace

Connection::Connection(std::unique_ptr<platform::ole::LinkStream> stream, LineService &lines,
                       const ConnectionLimits &limits, QObject *parent)
    : QObject(parent), stream_(std::move(stream)), lines_(lines), limits_(limits) {
  peer_ = stream_->peer();
  stream_->setReadBufferSize(kReadAheadBytes);
  connect(stream_.get(), &platform::ole::LinkStream::readyRead, this, &Connection::onReadyRead);
  connect(stream_.get(), &platform::ole::LinkStream::closed, this, &Connection::onClosed);
  helloTimer_.setSingleShot(true);
  connect(&helloTimer_, &QTimer::timeout, this, [this] { drop(QStringLiteral("no hello in time")); });
  helloTimer_.start(limits_.helloTimeoutMs);
  quiet_.start();
  idleTimer_.setSingleShot(true);
  connect(&idleTimer_, &QTimer::timeout, this, [this] {
    if (idle() && quiet_.elapsed() >= limits_.idleTimeoutMs) {
      letGo(QStringLiteral("idle for %1 s").arg(quiet_.elapsed() / 1000));
      return;
    }
    // Busy with a channel or a task: looked at again one bound later.
    idleTimer_.start(limits_.idleTimeoutMs);
  });
  more_.setSingleShot(true);
  connect(&more_, &QTimer::timeout, this, &Connection::handleRead);
  qCDebug(lcServer) << "connection" << peer_ << "opened";
  // Bytes that came with the connection itself.
  QMetaObject::invokeMethod(this, &Connection::onReadyRead, Qt::QueuedConnection);
}

Connection::~Connection() {
  if (object_) {
    object_->Unadvise(this);
    object_->release();
  }
}

bool Connection::idle() const {
  return object_ && !closing_ && !object_->busy();
}

void Connection::letGo(const QString &reason) {
  drop(reason);
}

void Connection::refuse(const QString &reason) {
  Message w;
  w.kind = Kind::Welcome;
  w.status = platform::ole::E_ACCESSDENIED;
  w.text = reason;
  send(w);
  drop(reason);
}

void Connection::drop(const QString &reason) {
  if (closing_) return;
  closing_ = true;
  helloTimer_.stop();
  idleTimer_.stop();
  more_.stop();
  qCDebug(lcServer) << "connection" << peer_ << "closed:" << reason;
  // The object goes now: its serial channel closes and nothing more is sent to this client.
  if (object_) {
    object_->Unadvise(this);
    object_->release();
  }
  stream_->close();
}

void Connection::onClosed() {
  if (finished_) return;
  finished_ = true;
  if (!closing_) {
    closing_ = true;
    helloTimer_.stop();
    idleTimer_.stop();
    more_.stop();
    qCDebug(lcServer) << "connection" << peer_ << "ended by the client";
  }
  if (object_) {
    object_->Unadvise(this);
    object_->release();
  }
  Q_EMIT finished();
}

void Connection::onReadyRead() {
  // Messages of a burst still wait: the stream keeps what came until they are handled.
  if (!more_.isActive()) handleRead();
}

void Connection::handleRead() {
  int handled = 0;
  while (!closing_) {
    Message m;
    QString error;
    const auto st = reader_.next(&m, &error);
    if (st == platform::wire::FrameReader::Status::NeedMore) {
      const QByteArray bytes = stream_->readAll();
      if (bytes.isEmpty()) return;
      qCDebug(lcFrames).noquote() << "wire" << peer_ << "in" << Hex(bytes);
      reader_.append(bytes);
      continue;
    }
    if (st == platform::wire::FrameReader::Status::Bad) {
      drop(QStringLiteral("bad input: %1").arg(error));
      return;
    }
    handle(m);
    if (++handled == kMessagesPerPass) {
      more_.start(0);
      return;
    }
  }
}

void Connection::handle(const Message &m) {
  using namespace QuornaSrv_TLB;
  if (!object_) {
    if (m.kind != Kind::Hello) {
      drop(QStringLiteral("a message before the hello"));
      return;
    }
    helloTimer_.stop();
    if (m.version != platform::wire::kProtocolVersion) {
      refuse(QStringLiteral("protocol version %1 is not served; this server speaks version %2")
                 .arg(m.version)
                 .arg(platform::wire::kProtocolVersion));
      return;
    }
    if (m.clsid != CLASS_MBComMaster) {
      refuse(QStringLiteral("class %1 is not served; this server serves %2")
                 .arg(m.clsid.toString(QUuid::WithBraces), CLASS_MBComMaster.toString(QUuid::WithBraces)));
      return;
    }
    object_ = std::make_unique<ComMasterObject>(lines_);
    object_->Advise(this);
    Message w;
    w.kind = Kind::Welcome;
    w.status = platform::ole::S_OK;
    w.text = QStringLiteral("quornasrv");
    send(w);
    qCDebug(lcServer) << "connection" << peer_ << "welcomed";
    quiet_.restart();
    idleTimer_.start(limits_.idleTimeoutMs);
    return;
  }
  if (m.kind == Kind::Ping) {
    // A sign of life only: it keeps nobody from being idle.
    Message pong;
    pong.kind = Kind::Pong;
    pong.id = m.id;
    send(pong);
    return;
  }
  if (m.kind != Kind::Call) {
    drop(QStringLiteral("a message other than a call"));
    return;
  }
  quiet_.restart();
  Message r;
  r.kind = Kind::Return;
  r.id = m.id;
  if (failedOneWay_) {
    // The client sent this expecting the failed call to have worked: it is not run.
    if (m.oneWay) return;
    r.status = failedOneWay_->status;
    r.value = failedOneWay_->text;
    failedOneWay_.reset();
    send(r);
    return;
  }
  QVariant result;
  try {
    r.status = object_->Invoke(m.slot, m.args, &result);
  } catch (const std::exception &e) {
    r.status = platform::ole::E_UNEXPECTED;
    result = QString::fromUtf8(e.what());
  }
  if (m.oneWay) {
    if (platform::ole::Failed(r.status)) failedOneWay_ = Failure{r.status, result};
    return;
  }
  r.value = result;
  QByteArray frame = platform::wire::Encode(r);
  if (frame.isEmpty()) {
    // The value cannot cross the wire; the call fails rather than the connection.
    r.status = platform::ole::E_UNEXPECTED;
    r.value = QStringLiteral("the result of slot %1 cannot be sent").arg(m.slot);
  }
  send(r);
}

void Connection::send(const Message &m) {
  if (closing_) return;
  const QByteArray frame = platform::wire::Encode(m);
  if (frame.isEmpty()) {
    qCWarning(lcServer) << "connection" << peer_ << ": a message could not be encoded";
    return;
  }
  qCDebug(lcFrames).noquote() << "wire" << peer_ << "out" << Hex(frame);
  // One write per message, so a message never leaves in pieces that wait for each other.
  if (!stream_->write(frame)) {
    drop(QStringLiteral("the stream cannot be written"));
    return;
  }
  if (stream_->pendingBytes() > limits_.maxPendingBytes) drop(QStringLiteral("the client does not read"));
}

void Connection::Invoke(int dispId, const QVariantList &params) {
  Message e;
  e.kind = Kind::Event;
  e.dispId = dispId;
  e.args = params;
  send(e);
}

}  // namespace quornasrv
