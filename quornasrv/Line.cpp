#include "Line.h"

#include <QMetaObject>
#include <algorithm>

#include "PortFacts.h"
#include "ServerLog.h"

namespace quornasrv {

Line::Line(LineRegistry &registry, QString portName, QString devicePath)
    : registry_(&registry), portName_(std::move(portName)), devicePath_(std::move(devicePath)) {
  connect(&master_, &modbus::Master::finished, this, &Line::onFinished);
  connect(&master_, &modbus::Master::lineLost, this, &Line::onLost);
  // --verbose: every attempt and every byte that came back, so that a row can be explained.
  if (lcFrames().isDebugEnabled()) {
    master_.setTracing(true);
    connect(&master_, &modbus::Master::lineEvent, this, &Line::onEvent);
  }
}

void Line::onEvent(const modbus::LineEvent &e) {
  using Kind = modbus::LineEvent::Kind;
  switch (e.kind) {
    case Kind::Sent:
      qCDebug(lcFrames).noquote()
          << portName_ << "->" << Hex(e.bytes)
          << QStringLiteral("(address %1, attempt %2 of %3)").arg(e.address).arg(e.attempt).arg(e.attempts);
      return;
    case Kind::Received:
      qCDebug(lcFrames).noquote() << portName_ << "<-" << Hex(e.bytes);
      return;
    case Kind::Dropped:
      if (e.lateFrom) {
        qCDebug(lcFrames).noquote() << portName_ << "<-"
                                    << QStringLiteral("(late answer of address %1, dropped)").arg(*e.lateFrom)
                                    << Hex(e.bytes);
        return;
      }
      qCDebug(lcFrames).noquote() << portName_ << "<- (not awaited, dropped)" << Hex(e.bytes);
      return;
    case Kind::Attempt:
      qCDebug(lcFrames).noquote() << portName_
                                  << QStringLiteral("address %1, attempt %2 of %3: result %4")
                                         .arg(e.address)
                                         .arg(e.attempt)
                                         .arg(e.attempts)
                                         .arg(e.result);
      return;
    case Kind::Finished:
      qCDebug(lcFrames).noquote() << portName_
                                  << QStringLiteral("address %1: result %2").arg(e.address).arg(e.result);
      return;
  }
}

Line::~Line() {
  shutdown();
}

void Line::attach(LineClient *client) {
  if (std::find(clients_.begin(), clients_.end(), client) == clients_.end()) clients_.push_back(client);
}

void Line::detach(LineClient *client) {
  cancelAll(client);
  clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
}

bool Line::open(const modbus::LineSettings &settings, QString *error) {
  if (QString text; !master_.open(settings, &text)) {
    // The log says why in the system's terms: permission, another program's lock, a device gone. A
    // gateway's device gives its own reason.
    if (!settings.gateway) text = platform::serialcomm::OpenFailureReason(settings.devicePath, text);
    qCInfo(lcServer).noquote() << "line" << portName_ << text;
    if (error) *error = text;
    return false;
  }
  current_ = settings;
  qCDebug(lcServer) << "line" << portName_ << "open on" << devicePath_ << "at" << settings.baud;
  return true;
}

void Line::shutdown() {
  // Once forgotten the line never reaches back: its deferred destruction may outlive the registry.
  if (registry_) registry_->forget(this);
  registry_ = nullptr;
  master_.disconnect(this);
  if (running_) master_.cancel();
  running_.reset();
  queue_.clear();
  clients_.clear();
  if (master_.isOpen()) {
    master_.close();
    qCDebug(lcServer) << "line" << portName_ << "closed";
  }
  lost_ = true;
}

std::uint64_t Line::submit(LineClient *client, const modbus::LineSettings &settings,
                           const modbus::Request &request, bool front) {
  Job job{client, nextToken_++, settings, request};
  const std::uint64_t token = job.token;
  if (front)
    queue_.push_front(std::move(job));
  else
    queue_.push_back(std::move(job));
  startSoon();
  return token;
}

void Line::startSoon() {
  if (lost_ || running_ || starting_ || queue_.empty()) return;
  // On the open line's settings the engine only starts, and never answers from inside: this may run
  // inside a client's call or its lineFinished(). A reopen may fail or lose the line and so reach back
  // into the clients; it waits for the event loop.
  if (master_.isOpen() && sameSettings(current_, queue_.front().settings)) {
    startNext();
    return;
  }
  starting_ = true;
  QMetaObject::invokeMethod(this, &Line::startNext, Qt::QueuedConnection);
}

void Line::cancel(std::uint64_t token) {
  if (running_ && running_->token == token) {
    master_.cancel();
    running_.reset();
    if (!queue_.empty() && !starting_) {
      starting_ = true;
      QMetaObject::invokeMethod(this, &Line::startNext, Qt::QueuedConnection);
    }
    return;
  }
  std::erase_if(queue_, [token](const Job &j) { return j.token == token; });
}

void Line::cancelAll(LineClient *client) {
  std::erase_if(queue_, [client](const Job &j) { return j.client == client; });
  if (running_ && running_->client == client) cancel(running_->token);
}

bool Line::sameSettings(const modbus::LineSettings &a, const modbus::LineSettings &b) {
  return a.devicePath == b.devicePath && a.baud == b.baud && a.parity == b.parity &&
         a.stopBits == b.stopBits && a.rs485 == b.rs485 && a.interByteMs == b.interByteMs &&
         a.gateway == b.gateway;
}

void Line::startNext() {
  starting_ = false;
  if (lost_ || running_ || queue_.empty()) return;
  Job job = std::move(queue_.front());
  queue_.pop_front();
  if (!sameSettings(current_, job.settings) || !master_.isOpen()) {
    // Another client of this line talks at other settings: reopen for its request.
    const modbus::LineSettings previous = current_;
    master_.close();
    QString error;
    if (!open(job.settings, &error)) {
      // Settings the device refuses fail that request alone; the line goes back to what the others use.
      // Only a device that cannot be opened at all is lost.
      QString again;
      if (sameSettings(previous, job.settings) || !open(previous, &again)) {
        onLost(again.isEmpty() ? error : again);
        return;
      }
      qCDebug(lcServer) << "line" << portName_ << "refuses a request's settings:" << error;
      if (!queue_.empty() && !starting_) {
        starting_ = true;
        QMetaObject::invokeMethod(this, &Line::startNext, Qt::QueuedConnection);
      }
      modbus::Outcome refused;
      refused.result = modbus::kCannotSend;
      job.client->lineFinished(job.token, refused);
      return;
    }
  }
  running_ = std::move(job);
  runningId_ = master_.start(running_->request);
}

void Line::onFinished(std::uint64_t id, const modbus::Outcome &outcome) {
  if (!running_ || id != runningId_) return;
  const Job job = std::move(*running_);
  running_.reset();
  // The client's next step, queued in front from inside, starts there; else the next in line now.
  job.client->lineFinished(job.token, outcome);
  startSoon();
}

void Line::onLost(const QString &error) {
  if (lost_) return;
  qCDebug(lcServer) << "line" << portName_ << "lost:" << error;
  lost_ = true;
  if (registry_) registry_->forget(this);
  registry_ = nullptr;
  running_.reset();
  queue_.clear();
  master_.close();
  // Each client drops the line; the copy keeps the walk valid while they detach.
  const std::vector<LineClient *> clients = clients_;
  for (LineClient *c : clients) {
    if (std::find(clients_.begin(), clients_.end(), c) != clients_.end()) c->lineLost(error);
  }
}

LineRegistry::~LineRegistry() {
  // Lines still held must not reach back into a registry that is gone.
  for (auto it = lines_.begin(); it != lines_.end(); ++it) {
    if (auto line = it->lock()) {
      line->registry_ = nullptr;
      line->master_.close();
    }
  }
}

LinePtr LineRegistry::acquire(const QString &portName, const QString &devicePath,
                              const modbus::LineSettings &settings, QString *error) {
  if (auto existing = lines_.value(devicePath).lock()) return existing;
  // The holder's last release closes the device at once, so the next acquire can open it again;
  // the object itself goes from the event loop, as it may be inside its own engine's signal.
  LinePtr line(new Line(*this, portName, devicePath), [](Line *l) {
    l->shutdown();
    l->deleteLater();
  });
  if (!line->open(settings, error)) return nullptr;
  lines_.insert(devicePath, line);
  return line;
}

int LineRegistry::openLines() const {
  int n = 0;
  for (const auto &w : lines_) n += w.expired() ? 0 : 1;
  return n;
}

void LineRegistry::forget(Line *line) {
  auto it = lines_.find(line->devicePath());
  if (it == lines_.end()) return;
  auto held = it->lock();
  if (!held || held.get() == line) lines_.erase(it);
}

}  // namespace quornasrv
