// The engine against the device simulator on a pseudo-terminal.

#include "Frames.h"
#include "MbMaster.h"
#include "MbsimProcess.h"
#include "TestEnv.h"

#include <QSignalSpy>
#include <QTest>

using namespace modbus;

namespace {
// Limits the simulator's start and stop and the wait for each exchange. It is far longer than the
// limits given in the requests, so running into it means the test broke, not that a device stayed
// silent.
constexpr int kDeadlineMs = 10000;
constexpr int kSpeed = 19200;
}  // namespace

// One simulator process, started in initTestCase, serves all tests. Each test opens its own Master
// on the simulator's device path with openLine, sends requests through run, and compares the
// Outcome with what the addressed device was set up to do.
class MbsimTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void initTestCase();
  void cleanupTestCase();
  void exchange_data();
  void exchange();
  void splitIdentification();
  void lateAnswerThenOtherDevice();
  void speedMismatchIsSilence();

 private:
  Outcome run(Master &m, const Request &r);
  bool openLine(Master &m, int baud, int interByteMs = 50);

  // Declared before sim_, so the environment is built first and destroyed last, after the process
  // object that runs in it.
  TestEnv env_;
  MbsimProcess sim_;
};

void MbsimTest::initTestCase() {
  // QSignalSpy keeps signal arguments as QVariant, so Outcome must be a known meta type before run
  // reads it back.
  qRegisterMetaType<Outcome>();
  // The leading number of each device entry is the address used in the test tables. Changing an
  // entry changes what its rows must expect. Address 99 is absent, which the "nobody there" row
  // depends on.
  QVERIFY2(sim_.start({"--port", "COM201", "--speed", QString::number(kSpeed), "1:2b:name=Acme Pump 2.01",
                       "3:11:name=Meter", "4:2b:badcrc", "5:2b:otheraddr", "6:2b:otherfunc",
                       "7:2b:exception=2", "8:2b:echo:name=Echo Dev 1.0", "9:2b:split=30:name=Split Dev 1.1",
                       "10:2b:silent", "11:none", "12:2b:late=300", "13:2b:delay=250:name=Slow Dev 3.0",
                       "14:2b:split-objects:name=Parts Of Name 4.2"},
                      kDeadlineMs),
           qPrintable(sim_.error()));
  QCOMPARE(sim_.portName(), QStringLiteral("COM201"));
}

void MbsimTest::cleanupTestCase() {
  QVERIFY(sim_.stop(SIGTERM, kDeadlineMs));
}

// A failure to open is only logged here; callers must check the returned state before starting a
// request.
bool MbsimTest::openLine(Master &m, int baud, int interByteMs) {
  LineSettings s;
  s.devicePath = sim_.devicePath();
  s.baud = baud;
  s.parity = Parity::Even;
  s.interByteMs = interByteMs;
  QString error;
  if (!m.open(s, &error)) qWarning("open: %s", qPrintable(error));
  return m.isOpen();
}

// Sends one request and blocks in the event loop until finished arrives. The result is -1 when the
// signal does not come in time, comes more than once or carries another request's id.
Outcome MbsimTest::run(Master &m, const Request &r) {
  QSignalSpy spy(&m, &Master::finished);
  const std::uint64_t id = m.start(r);
  if (!spy.wait(kDeadlineMs) || spy.size() != 1 || spy.at(0).at(0).value<std::uint64_t>() != id)
    return Outcome{-1, {}};
  return spy.at(0).at(1).value<Outcome>();
}

void MbsimTest::exchange_data() {
  QTest::addColumn<int>("address");
  QTest::addColumn<QByteArray>("pdu");
  QTest::addColumn<int>("interByteMs");
  QTest::addColumn<int>("result");
  QTest::addColumn<QString>("name");  // basic objects joined by spaces, when the result is 0
  QTest::addColumn<bool>("tail");     // the rest of the answer comes after the engine gave up
  const QByteArray id = ReadDeviceIdentificationRequest().pdu;
  const QByteArray holding = ReadHoldingRegistersRequest(0, 4).pdu;
  QTest::newRow("identification") << 1 << id << 50 << int(kOk) << "Acme Pump 2.01" << false;
  QTest::newRow("registers") << 1 << holding << 50 << int(kOk) << QString() << false;
  // Device 3 was set up for function 11 only, so the identification request gets exception 1,
  // while the next row's request to the same device succeeds.
  QTest::newRow("0x11 device refuses 0x2B") << 3 << id << 50 << int(kException1) << QString() << false;
  QTest::newRow("0x11 device") << 3 << ReportServerIdRequest().pdu << 50 << int(kOk) << QString() << false;
  QTest::newRow("bad crc") << 4 << id << 50 << int(kCrcError) << QString() << false;
  QTest::newRow("other address") << 5 << id << 50 << int(kWrongAddress) << QString() << false;
  QTest::newRow("other function") << 6 << id << 50 << int(kWrongFunction) << QString() << false;
  QTest::newRow("exception 2") << 7 << holding << 50 << int(kException2) << QString() << false;
  QTest::newRow("echo") << 8 << id << 50 << int(kOk) << "Echo Dev 1.0" << false;
  // Both rows ask device 9, started with split=30. An inter-byte limit of 300 bridges the pause
  // and gives a whole answer; a limit of 10 ends the frame early, hence kBadLength and a tail.
  QTest::newRow("split, short gap") << 9 << id << 300 << int(kOk) << "Split Dev 1.1" << false;
  QTest::newRow("split, long gap") << 9 << id << 10 << int(kBadLength) << QString() << true;
  QTest::newRow("silent") << 10 << id << 50 << int(kNoAnswer) << QString() << false;
  // A device with no identification still answers, with exception 1. The absent address in the
  // next row gives kNoAnswer instead.
  QTest::newRow("no identification") << 11 << ReportServerIdRequest().pdu << 50 << int(kException1)
                                     << QString() << false;
  QTest::newRow("nobody there") << 99 << id << 50 << int(kNoAnswer) << QString() << false;
}

void MbsimTest::exchange() {
  QFETCH(int, address);
  QFETCH(QByteArray, pdu);
  QFETCH(int, interByteMs);
  QFETCH(int, result);
  QFETCH(QString, name);
  QFETCH(bool, tail);
  // A new Master for each row keeps the statistics checked below separate from those of earlier
  // rows.
  Master m;
  QVERIFY(openLine(m, kSpeed, interByteMs));
  const Outcome out = run(m, {static_cast<std::uint8_t>(address), pdu, 200, 1});
  QCOMPARE(out.result, result);
  if (!name.isEmpty()) {
    const auto ident = DecodeDeviceIdentification(out.pdu);
    QVERIFY(ident.has_value());
    // The name comes back as separate objects, so they are joined with spaces to compare with the
    // name given to the simulator.
    QStringList parts;
    for (const DeviceIdObject &o : ident->objects) parts << QString::fromLatin1(o.value);
    QCOMPARE(parts.join(' '), name);
  }
  // A tail that comes while no answer is awaited is dropped.
  if (tail) QTRY_VERIFY_WITH_TIMEOUT(m.statistics().bytesDropped > 0, kDeadlineMs);
  // The first PDU byte is the function code. The result is checked too because the row for device
  // 11 sends the same request but expects an exception, which holds no server id.
  if (pdu.at(0) == char(kReportServerId) && result == kOk) QVERIFY(DecodeReportServerId(out.pdu).has_value());
}

// One object per answer: "more follows" walks the list.
void MbsimTest::splitIdentification() {
  Master m;
  QVERIFY(openLine(m, kSpeed));
  QStringList parts;
  std::uint8_t next = kVendorName;
  // The bound stops the test if the "more follows" flag never clears; the joined text then decides
  // whether it passes.
  for (int round = 0; round < 5; ++round) {
    const Outcome out = run(m, {14, ReadDeviceIdentificationRequest(kDeviceIdBasic, next).pdu, 200, 1});
    QCOMPARE(out.result, int(kOk));
    const auto ident = DecodeDeviceIdentification(out.pdu);
    QVERIFY(ident.has_value());
    for (const DeviceIdObject &o : ident->objects) parts << QString::fromLatin1(o.value);
    if (!ident->moreFollows) break;
    // The next request starts at the object the answer named, so the parts are collected in list
    // order.
    next = ident->nextObjectId;
  }
  QCOMPARE(parts.join(' '), QStringLiteral("Parts Of Name 4.2"));
}

// Device 12 answers after the timeout, while the request to device 13 waits: not taken for it.
void MbsimTest::lateAnswerThenOtherDevice() {
  Master m;
  QVERIFY(openLine(m, kSpeed));
  const QByteArray id = ReadDeviceIdentificationRequest().pdu;
  // The limit of 100 is below device 12's late=300, so this request ends unanswered and its answer
  // is still to come.
  QCOMPARE(run(m, {12, id, 100, 1}).result, int(kNoAnswer));
  const Outcome out = run(m, {13, id, 1000, 1});
  QCOMPARE(out.result, int(kOk));
  const auto ident = DecodeDeviceIdentification(out.pdu);
  QVERIFY(ident.has_value());
  QCOMPARE(ident->object(kVendorName).value_or(QByteArray()), QByteArray("Slow"));
  // Shows that the late frame did arrive and was set aside. Without this check the test would also
  // pass if device 12 had never answered.
  QVERIFY(m.statistics().foreignFrames >= 1);
}

void MbsimTest::speedMismatchIsSilence() {
  Master m;
  // The simulator runs at kSpeed, 19200. The mismatch must end as no answer, not as a CRC error.
  QVERIFY(openLine(m, 9600));
  QCOMPARE(run(m, {1, ReadDeviceIdentificationRequest().pdu, 200, 2}).result, int(kNoAnswer));
}

QTEST_GUILESS_MAIN(MbsimTest)
#include "tst_mbsim.moc"
