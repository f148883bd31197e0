/*
 * Drives real programs and sockets for the server tests by turning their asynchronous signals into
 * blocking waits with a timeout. Handlers first store what arrives, in a list or buffer, and then
 * notify a Changes object; the waiting methods test a condition over that stored data. Messages,
 * output and notifications therefore stay available after the signal that brought them. A handler
 * that notified before storing would wake a wait that finds nothing new.
 */
#include "ServerFixture.h"

#include "QuornaSrv_TLB.h"
#include "TestEnv.h"

using namespace QuornaSrv_TLB;

RecordingClient::RecordingClient() {
  comp.SetOnChangeConnected([this](QuornaSrvComp::TMBComMaster &, bool c) {
    changes.append(c);
    recorded.notify();
  });
  comp.SetOnExchange([this](QuornaSrvComp::TMBComMaster &, std::int32_t qid, std::int32_t addr,
                            std::int32_t fn, const QVariant &value, std::uint32_t result) {
    exchanges.append({qid, addr, fn, value, result});
    recorded.notify();
  });
}

QList<Exchange> RecordingClient::of(int qid) const {
  QList<Exchange> r;
  for (const Exchange &e : exchanges)
    if (e.qid == qid) r.append(e);
  return r;
}

bool RecordingClient::open(const QString &port, int speed) {
  comp.SetComPort(port);
  comp.SetComSpeed(speed);
  comp.SetLinkType(ltRS232);
  comp.SetMode(mmRTU);
  comp.SetParity(paNone);
  comp.SetInterByte(50);
  // Counted before connecting, so that a notification delivered inside SetConnected still ends the
  // wait, while one left from an earlier open does not.
  const qsizetype before = changes.size();
  comp.SetConnected(true);
  return recorded.waitUntil([&] { return changes.size() > before; }, 10000) && changes.last();
}

Exchange RecordingClient::name(int address, int qid, int timeoutMs) {
  comp.SetDeviceAddres(address);
  // Counting per QID lets the same QID be asked again: with two answers already recorded, only a
  // third ends the wait. On a timeout the returned qid is -1.
  const qsizetype before = of(qid).size();
  comp.GetDeviceName(qid);
  if (!recorded.waitUntil([&] { return of(qid).size() > before; }, timeoutMs))
    return {-1, -1, -1, {}, 0xFFFFFFFFu};
  return of(qid).last();
}

Program::~Program() {
  stop();
}

bool Program::start(const QString &relative, const QStringList &args) {
  process.setProcessChannelMode(QProcess::MergedChannels);
  QObject::connect(&process, &QProcess::readyReadStandardOutput, &changes, [this] {
    out += process.readAllStandardOutput();
    changes.notify();
  });
  QObject::connect(&process, &QProcess::finished, &changes, &Changes::notify);
  process.start(TestEnv::program(relative), args);
  return process.waitForStarted(10000);
}

bool Program::waitFor(const QByteArray &text, int timeoutMs) {
  // A program that exits early ends the wait at once instead of using up the timeout; output still
  // unread is then gathered before the final check.
  changes.waitUntil([&] { return out.contains(text) || process.state() == QProcess::NotRunning; }, timeoutMs);
  out += process.readAllStandardOutput();
  return out.contains(text);
}

void Program::stop() {
  if (process.state() == QProcess::NotRunning) return;
  process.terminate();
  if (!process.waitForFinished(5000)) {
    process.kill();
    process.waitForFinished(5000);
  }
  out += process.readAll();
}

bool RawClient::connectTo(const QString &path) {
  QObject::connect(&socket, &QLocalSocket::readyRead, &changes, [this] {
    // One read may bring several messages or only part of one, so the reader is emptied of
    // complete ones each time.
    reader.append(socket.readAll());
    platform::wire::Message m;
    QString error;
    while (reader.next(&m, &error) == platform::wire::FrameReader::Status::Ready) got.append(m);
    changes.notify();
  });
  QObject::connect(&socket, &QLocalSocket::stateChanged, &changes, &Changes::notify);
  socket.connectToServer(path);
  return socket.waitForConnected(5000);
}

void RawClient::send(const platform::wire::Message &m) {
  sendBytes(platform::wire::Encode(m));
}

void RawClient::sendBytes(const QByteArray &bytes) {
  socket.write(bytes);
  socket.flush();
}

std::optional<platform::wire::Message> RawClient::waitFor(platform::wire::Kind kind, int timeoutMs) {
  const auto index = [&] {
    for (qsizetype i = 0; i < got.size(); ++i)
      if (got[i].kind == kind) return i;
    return qsizetype(-1);
  };
  changes.waitUntil([&] { return index() >= 0 || socket.state() != QLocalSocket::ConnectedState; },
                    timeoutMs);
  const qsizetype i = index();
  if (i < 0) return std::nullopt;
  // Taking the message out lets the next wait for this kind find a later one; messages of other
  // kinds stay queued.
  return got.takeAt(i);
}

bool RawClient::waitClosed(int timeoutMs) {
  return changes.waitUntil([&] { return socket.state() == QLocalSocket::UnconnectedState; }, timeoutMs);
}

bool RawClient::hello(int version) {
  platform::wire::Message h;
  h.kind = platform::wire::Kind::Hello;
  h.version = version;
  h.clsid = CLASS_MBComMaster;
  send(h);
  const auto w = waitFor(platform::wire::Kind::Welcome);
  return w && w->status >= 0;
}

platform::wire::Message Call(qint64 id, int slot, QVariantList args) {
  platform::wire::Message m;
  m.kind = platform::wire::Kind::Call;
  m.id = id;
  m.slot = slot;
  m.args = std::move(args);
  return m;
}
