#include "LineService.h"

#include <QHash>
#include <QMetaObject>

namespace quornasrv {

LineService::LineService()
    : context_(std::make_unique<QObject>()), registry_(std::make_unique<LineRegistry>()) {
  thread_.setObjectName(QStringLiteral("lines"));
  context_->moveToThread(&thread_);
  thread_.start();
}

LineService::~LineService() {
  // Lines still held close now; what they left to delete later goes as the thread finishes.
  call([this] { registry_.reset(); });
  thread_.quit();
  thread_.wait();
}

void LineService::call(const std::function<void()> &fn) {
  if (QThread::currentThread() == context_->thread()) {
    fn();
    return;
  }
  QMetaObject::invokeMethod(context_.get(), fn, Qt::BlockingQueuedConnection);
}

void LineService::post(std::function<void()> fn) {
  if (QThread::currentThread() == context_->thread()) {
    fn();
    return;
  }
  QMetaObject::invokeMethod(context_.get(), std::move(fn), Qt::QueuedConnection);
}

int LineService::openLines() {
  int n = 0;
  call([&] { n = registry_ ? registry_->openLines() : 0; });
  return n;
}

// The client's side: touched on the client's thread only.
struct LineHandle::Back {
  LineClient *client = nullptr;  // null once the handle is gone
  QSet<std::uint64_t> live;      // submitted, neither finished nor cancelled
};

// The line's side: the client the line sees, on the lines' thread only.
struct LineHandle::Relay final : LineClient {
  std::shared_ptr<QObject> receiver;  // of the client's thread; goes with deleteLater()
  std::shared_ptr<Back> back;
  LinePtr line;
  QHash<std::uint64_t, std::uint64_t> toLine;    // the handle's token -> the line's
  QHash<std::uint64_t, std::uint64_t> fromLine;  // and back

  void toClient(std::function<void()> fn) const {
    QMetaObject::invokeMethod(receiver.get(), std::move(fn), Qt::QueuedConnection);
  }

  void submit(std::uint64_t token, const modbus::LineSettings &settings, const modbus::Request &request,
              bool front) {
    // A line lost meanwhile has told the client already.
    if (!line) return;
    const std::uint64_t id = line->submit(this, settings, request, front);
    toLine.insert(token, id);
    fromLine.insert(id, token);
  }

  void cancel(std::uint64_t token) {
    const auto it = toLine.constFind(token);
    if (it == toLine.constEnd()) return;
    if (line) line->cancel(*it);
    fromLine.remove(*it);
    toLine.erase(it);
  }

  void release() {
    toLine.clear();
    fromLine.clear();
    if (!line) return;
    line->detach(this);
    line.reset();
  }

  void lineFinished(std::uint64_t id, const modbus::Outcome &outcome) override {
    const auto it = fromLine.constFind(id);
    if (it == fromLine.constEnd()) return;
    const std::uint64_t token = *it;
    fromLine.erase(it);
    toLine.remove(token);
    toClient([b = back, token, outcome] {
      if (b->client && b->live.remove(token)) b->client->lineFinished(token, outcome);
    });
  }

  void lineLost(const QString &error) override {
    // As every holder does, so that the last one lets the line go.
    release();
    toClient([b = back, error] {
      b->live.clear();
      if (b->client) b->client->lineLost(error);
    });
  }
};

LineHandle::LineHandle(LineService &service, LineClient &client)
    : service_(service), relay_(std::make_shared<Relay>()), back_(std::make_shared<Back>()) {
  back_->client = &client;
  // The last holder may be either thread; the object goes on its own.
  relay_->receiver = std::shared_ptr<QObject>(new QObject, [](QObject *o) { o->deleteLater(); });
  relay_->back = back_;
}

LineHandle::~LineHandle() {
  back_->client = nullptr;
  service_.post([relay = relay_] { relay->release(); });
}

void LineHandle::close() {
  service_.call([relay = relay_] { relay->release(); });
}

bool LineHandle::open(const QString &portName, const QString &devicePath,
                      const modbus::LineSettings &settings, QString *error) {
  bool ok = false;
  service_.call([&] {
    relay_->release();
    LinePtr line = service_.registry().acquire(portName, devicePath, settings, error);
    if (!line) return;
    line->attach(relay_.get());
    relay_->line = std::move(line);
    ok = true;
  });
  if (ok) settings_ = settings;
  return ok;
}

std::uint64_t LineHandle::submit(const modbus::Request &request, bool front) {
  const std::uint64_t token = nextToken_++;
  back_->live.insert(token);
  service_.post([relay = relay_, token, settings = settings_, request, front] {
    relay->submit(token, settings, request, front);
  });
  return token;
}

void LineHandle::cancel(std::uint64_t token) {
  back_->live.remove(token);
  service_.post([relay = relay_, token] { relay->cancel(token); });
}

}  // namespace quornasrv
