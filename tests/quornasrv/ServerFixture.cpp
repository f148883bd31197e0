#include "ServerFixture.h"

#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTest>

#include "QuornaSrv_TLB.h"
#include "TestEnv.h"

using namespace QuornaSrv_TLB;

RecordingClient::RecordingClient() {
  comp.SetOnChangeConnected([this](QuornaSrvComp::TMBComMaster &, bool c) { changes.append(c); });
  comp.SetOnExchange([this](QuornaSrvComp::TMBComMaster &, std::int32_t qid, std::int32_t addr,
                            std::int32_t fn, const QVariant &value, std::uint32_t result) {
    exchanges.append({qid, addr, fn, value, result});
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
  const qsizetype before = changes.size();
  comp.SetConnected(true);
  QDeadlineTimer deadline(10000);
  while (changes.size() == before && !deadline.hasExpired()) QTest::qWait(10);
  return changes.size() > before && changes.last();
}

Exchange RecordingClient::name(int address, int qid, int timeoutMs) {
  comp.SetDeviceAddres(address);
  const qsizetype before = of(qid).size();
  comp.GetDeviceName(qid);
  QDeadlineTimer deadline(timeoutMs);
  while (of(qid).size() == before && !deadline.hasExpired()) QTest::qWait(10);
  return of(qid).size() > before ? of(qid).last() : Exchange{-1, -1, -1, {}, 0xFFFFFFFFu};
}

Program::~Program() {
  stop();
}

bool Program::start(const QString &relative, const QStringList &args) {
  process.setProcessChannelMode(QProcess::MergedChannels);
  QObject::connect(&process, &QProcess::readyReadStandardOutput,
                   [this] { out += process.readAllStandardOutput(); });
  process.start(TestEnv::program(relative), args);
  return process.waitForStarted(10000);
}

bool Program::waitFor(const QByteArray &text, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!out.contains(text) && !deadline.hasExpired() && process.state() != QProcess::NotRunning)
    QTest::qWait(10);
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
  QObject::connect(&socket, &QLocalSocket::readyRead, [this] {
    reader.append(socket.readAll());
    platform::wire::Message m;
    QString error;
    while (reader.next(&m, &error) == platform::wire::FrameReader::Status::Ready) got.append(m);
  });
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
  QDeadlineTimer deadline(timeoutMs);
  for (;;) {
    for (qsizetype i = 0; i < got.size(); ++i) {
      if (got[i].kind == kind) return got.takeAt(i);
    }
    if (deadline.hasExpired() || socket.state() != QLocalSocket::ConnectedState) return std::nullopt;
    QTest::qWait(10);
  }
}

bool RawClient::waitClosed(int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (socket.state() != QLocalSocket::UnconnectedState && !deadline.hasExpired()) QTest::qWait(10);
  return socket.state() == QLocalSocket::UnconnectedState;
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
