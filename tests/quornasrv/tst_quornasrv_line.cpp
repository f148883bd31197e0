// A line shared by several clients, against a simulated device: one client's bad settings stay its own.

#include <QtTest>
#include <functional>

#include "Line.h"
#include "MbsimProcess.h"
#include "SerialComm.h"
#include "ServerFixture.h"
#include "TestEnv.h"

using quornasrv::LineClient;
using quornasrv::LinePtr;
using quornasrv::LineRegistry;

namespace {
const QString kPort = QStringLiteral("COM6");

struct Recorder final : LineClient {
  QList<int> results;
  QStringList lost;
  std::function<void()> then;  // run from inside lineFinished(), after the result is kept
  void lineFinished(std::uint64_t, const modbus::Outcome &outcome) override {
    results.append(outcome.result);
    if (then) then();
  }
  void lineLost(const QString &error) override { lost.append(error); }
};

modbus::Request ReadName() {
  modbus::Request r;
  r.address = 5;
  r.pdu = QByteArray::fromHex("2b0e0100");
  r.answerTimeoutMs = 2000;
  return r;
}
}  // namespace

class TestLine : public QObject {
  Q_OBJECT
  TestEnv env_;
  MbsimProcess sim_;
  modbus::LineSettings good_;

 private Q_SLOTS:
  void initTestCase() {
    QVERIFY2(sim_.start({"--port", kPort, "--speed", "19200", "5:2b:name=Line Dev 1"}),
             qPrintable(sim_.error()));
    QCOMPARE(sim_.portName(), kPort);
    const auto port = platform::serialcomm::ResolvePort(kPort);
    QVERIFY(port);
    good_.devicePath = port->devicePath;
    good_.baud = 19200;
  }

  void refusedSettingsFailOneRequest_data() {
    QTest::addColumn<int>("baud");
    QTest::addColumn<QString>("devicePath");
    QTest::newRow("baud the device refuses") << 0 << QString();
    QTest::newRow("device that does not open") << 19200 << QStringLiteral("/nonexistent/tty");
  }
  void refusedSettingsFailOneRequest() {
    QFETCH(int, baud);
    QFETCH(QString, devicePath);
    LineRegistry lines;
    QString error;
    LinePtr line = lines.acquire(kPort, good_.devicePath, good_, &error);
    QVERIFY2(line, qPrintable(error));
    Recorder a, b;
    line->attach(&a);
    line->attach(&b);
    modbus::LineSettings bad = good_;
    bad.baud = baud;
    if (!devicePath.isEmpty()) bad.devicePath = devicePath;
    line->submit(&a, good_, ReadName(), false);
    line->submit(&b, bad, ReadName(), false);
    line->submit(&a, good_, ReadName(), false);
    line->submit(&b, bad, ReadName(), false);
    QTRY_VERIFY_WITH_TIMEOUT((a.results.size() == 2 && b.results.size() == 2) || !a.lost.isEmpty(), 15000);
    QCOMPARE(a.results, (QList<int>{modbus::kOk, modbus::kOk}));
    QCOMPARE(b.results, (QList<int>{modbus::kCannotSend, modbus::kCannotSend}));
    QVERIFY(a.lost.isEmpty());
    QVERIFY(b.lost.isEmpty());
    // The line stays open for both, at the settings that work.
    line->submit(&b, good_, ReadName(), false);
    line->submit(&a, good_, ReadName(), false);
    QTRY_VERIFY_WITH_TIMEOUT(a.results.size() == 3 && b.results.size() == 3, 15000);
    QCOMPARE(a.results.last(), int(modbus::kOk));
    QCOMPARE(b.results.last(), int(modbus::kOk));
    QCOMPARE(lines.openLines(), 1);
    line->detach(&a);
    line->detach(&b);
  }

  // A result hands the line to the client's next request at once, from inside its own delivery; and
  // the last holder may let go of the line there too, which closes the device at once.
  void nextRequestFromInsideFinished() {
    LineRegistry lines;
    QString error;
    LinePtr line = lines.acquire(kPort, good_.devicePath, good_, &error);
    QVERIFY2(line, qPrintable(error));
    Recorder a;
    line->attach(&a);
    a.then = [&] {
      if (a.results.size() < 20) {
        line->submit(&a, good_, ReadName(), false);
        return;
      }
      line->detach(&a);
      line.reset();
    };
    line->submit(&a, good_, ReadName(), false);
    QTRY_VERIFY_WITH_TIMEOUT(a.results.size() == 20 || !a.lost.isEmpty(), 15000);
    QCOMPARE(a.results, QList<int>(20, modbus::kOk));
    QVERIFY(a.lost.isEmpty());
    QVERIFY(!line);
    QCOMPARE(lines.openLines(), 0);
    // The device is free again for the next holder.
    Recorder b;
    LinePtr again = lines.acquire(kPort, good_.devicePath, good_, &error);
    QVERIFY2(again, qPrintable(error));
    again->attach(&b);
    again->submit(&b, good_, ReadName(), false);
    QTRY_COMPARE_WITH_TIMEOUT(b.results.size(), 1, 15000);
    QCOMPARE(b.results.first(), int(modbus::kOk));
    again->detach(&b);
  }

  // Last: the device goes away; then every client loses the line.
  void goneDeviceLosesEveryone() {
    LineRegistry lines;
    QString error;
    LinePtr line = lines.acquire(kPort, good_.devicePath, good_, &error);
    QVERIFY2(line, qPrintable(error));
    Recorder a, b;
    line->attach(&a);
    line->attach(&b);
    line->submit(&a, good_, ReadName(), false);
    QTRY_COMPARE_WITH_TIMEOUT(a.results.size(), 1, 15000);
    sim_.stop();
    modbus::LineSettings other = good_;
    other.baud = 9600;
    line->submit(&b, other, ReadName(), false);
    QTRY_VERIFY_WITH_TIMEOUT(a.lost.size() == 1 && b.lost.size() == 1, 15000);
    QVERIFY(b.results.isEmpty());
    QCOMPARE(lines.openLines(), 0);
  }
};

QTEST_GUILESS_MAIN(TestLine)
#include "tst_quornasrv_line.moc"
