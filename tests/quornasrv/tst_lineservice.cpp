// Lines on their own thread, reached through handles: a line keeps its own time while the client's thread
// is busy, and what a client cancelled or let go of never reaches it.

#include <QElapsedTimer>
#include <QtTest>

#include "LineService.h"
#include "MbsimProcess.h"
#include "SerialComm.h"
#include "TestEnv.h"

using quornasrv::LineClient;
using quornasrv::LineHandle;
using quornasrv::LineService;

namespace {
const QString kPort = QStringLiteral("COM6");

struct Recorder final : LineClient {
  QList<std::uint64_t> tokens;
  QList<int> results;
  QStringList lost;
  void lineFinished(std::uint64_t token, const modbus::Outcome &outcome) override {
    tokens.append(token);
    results.append(outcome.result);
  }
  void lineLost(const QString &error) override { lost.append(error); }
};

modbus::Request ReadName(std::uint8_t address, int answerTimeoutMs) {
  modbus::Request r;
  r.address = address;
  r.pdu = QByteArray::fromHex("2b0e0100");
  r.answerTimeoutMs = answerTimeoutMs;
  return r;
}

// The client's thread is kept from its event loop, as by a burst of other work.
void KeepBusy(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
  }
}
}  // namespace

class TestLineService : public QObject {
  Q_OBJECT
  TestEnv env_;
  MbsimProcess sim_;
  modbus::LineSettings settings_;

 private Q_SLOTS:
  void initTestCase() {
    QVERIFY2(sim_.start({"--port", kPort, "--speed", "19200", "5:2b:name=Quick:delay=20",
                         "6:2b:name=Slow:delay=300"}),
             qPrintable(sim_.error()));
    const auto port = platform::serialcomm::ResolvePort(kPort);
    QVERIFY(port);
    settings_.devicePath = port->devicePath;
    settings_.baud = 19200;
  }

  // The answer time is the line's: a busy client neither loses a quick answer nor wins a slow one.
  void timingHoldsWhileTheClientIsBusy_data() {
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("result");
    QTest::newRow("answer within the time") << 5 << int(modbus::kOk);
    QTest::newRow("answer after the time") << 6 << int(modbus::kNoAnswer);
  }
  void timingHoldsWhileTheClientIsBusy() {
    QFETCH(int, address);
    QFETCH(int, result);
    LineService service;
    Recorder client;
    LineHandle handle(service, client);
    QString error;
    QVERIFY2(handle.open(kPort, settings_.devicePath, settings_, &error), qPrintable(error));
    handle.submit(ReadName(std::uint8_t(address), 100), false);
    KeepBusy(600);
    QTRY_COMPARE_WITH_TIMEOUT(client.results.size(), 1, 10000);
    QCOMPARE(client.results.first(), result);
    QVERIFY(client.lost.isEmpty());
  }

  // A cancel that crosses the outcome on its way back still wins; a handle let go of takes the line with it.
  void cancelledAndReleasedStaySilent() {
    LineService service;
    Recorder client;
    std::uint64_t dropped = 0;
    {
      LineHandle handle(service, client);
      QString error;
      QVERIFY2(handle.open(kPort, settings_.devicePath, settings_, &error), qPrintable(error));
      QCOMPARE(service.openLines(), 1);
      dropped = handle.submit(ReadName(5, 500), false);
      const std::uint64_t kept = handle.submit(ReadName(5, 500), false);
      // Both outcomes are back in the event queue before the cancel is made.
      KeepBusy(400);
      handle.cancel(dropped);
      QTRY_COMPARE_WITH_TIMEOUT(client.tokens.size(), 1, 10000);
      QCOMPARE(client.tokens.first(), kept);
      QCOMPARE(client.results.first(), int(modbus::kOk));
      handle.submit(ReadName(6, 1000), false);
    }
    // The last holder gone, the device is closed and free for the next.
    QTRY_COMPARE_WITH_TIMEOUT(service.openLines(), 0, 10000);
    Recorder next;
    LineHandle again(service, next);
    QString error;
    QVERIFY2(again.open(kPort, settings_.devicePath, settings_, &error), qPrintable(error));
    again.submit(ReadName(5, 500), false);
    QTRY_COMPARE_WITH_TIMEOUT(next.results.size(), 1, 10000);
    QCOMPARE(next.results.first(), int(modbus::kOk));
    QCOMPARE(client.tokens.size(), 1);
  }
};

QTEST_GUILESS_MAIN(TestLineService)
#include "tst_lineservice.moc"
