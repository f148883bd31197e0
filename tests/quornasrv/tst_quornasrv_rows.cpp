// The rows a search shows, against the real server and simulator: each address gets its own result,
// whatever the addresses before it left on the line, and the line survives clients that hang up and
// devices that flood it.

#include <QFileInfo>
#include <QRegularExpression>
#include <QtTest>

#include "DeviceName.h"
#include "MbcResults.h"
#include "MbsimProcess.h"
#include "OleServer.h"
#include "QuornaSrv_TLB.h"
#include "ServerFixture.h"
#include "TestEnv.h"

using namespace QuornaSrv_TLB;

namespace {
const QString kPort = QStringLiteral("COM21");
const QString kFloodPort = QStringLiteral("COM22");
constexpr int kBusyDevice = 20;
constexpr int kFloodSeconds = 30;

// The row's third cell, as the window shows it.
QString RowText(const Exchange &e) {
  return e.result == 0 ? CutDeviceName(ExchangeValueText(e.value)) : MbcResToStr(int(e.result));
}

// How the search sets the channel up: one attempt, answer delay 500, inter-byte 50.
std::unique_ptr<RecordingClient> SearchClient(const QString &port) {
  auto c = std::make_unique<RecordingClient>();
  c->comp.SetConnectKind(platform::ole::ckRunningInstance);
  c->comp.Connect();
  if (!c->open(port, 19200)) return nullptr;
  c->comp.SetRetries(1);
  c->comp.SetAnswerDelay(500);
  return c;
}
}  // namespace

class TestRows : public QObject {
  Q_OBJECT
  TestEnv env_;
  MbsimProcess sim_;
  Program server_;
  std::unique_ptr<RecordingClient> sweeper_;

 private Q_SLOTS:
  void initTestCase() {
    // In the order a sweep meets them; the empty addresses after a fault are the ones it used to spoil.
    QVERIFY2(sim_.start({"--port", kPort, "--speed", "19200", "--verbose", "1:2b:name=First Dev 1.0",
                         "2:2b:name=Late Dev 1.0:late=800", "4:2b:name=Split Dev 1.0:split=400",
                         "6:2b:name=Slow Device Model 1.00:slow=40", "7:2b:name=Other Dev 1.0:otheraddr",
                         "9:2b:name=Junk Dev 1.0:junk", "10:2b:name=Echo Dev 1.0:echo", "11:2b:badcrc",
                         "12:2b:otherfunc", "13:11:name=Meter:norun", "14:11:name=Счётчик 5:cp1251",
                         "15:none", "16:2b:exception=2", "20:2b:name=Busy Dev 1.0:delay=120"}),
             qPrintable(sim_.error()));
    QCOMPARE(sim_.portName(), kPort);
    QVERIFY(server_.start(QStringLiteral("quornasrv/quornasrv"), {"--verbose"}));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(platform::ole::LocalServerSocketPath()), 10000);
    sweeper_ = SearchClient(kPort);
    QVERIFY(sweeper_);
  }

  void cleanup() {
    if (QTest::currentTestFailed()) qInfo().noquote() << "quornasrv said:\n" << server_.out.right(6000);
  }

  void cleanupTestCase() {
    sweeper_.reset();
    server_.stop();
    sim_.stop();
  }

  // One sweep over the addresses in order, one row each; the line carries over from row to row.
  void sweep_data() {
    QTest::addColumn<int>("address");
    QTest::addColumn<QString>("row");
    QTest::addColumn<int>("interByteMs");
    const QString noAnswer = QStringLiteral("Прибор не отвечает");
    QTest::newRow("1 answers") << 1 << "First Dev 1.0" << 50;
    QTest::newRow("2 answers after its time") << 2 << noAnswer << 50;
    QTest::newRow("3 empty, 2's late answer on the line") << 3 << noAnswer << 50;
    QTest::newRow("4 split past the inter-byte time") << 4 << "Длина ответа не соответствует запросу" << 50;
    QTest::newRow("5 empty, the tail of 4 on the line") << 5 << noAnswer << 50;
    // 40 ms between bytes: a sixth of the inter-byte time, so that a simulator or a pseudo-terminal
    // delayed by a loaded machine still keeps within it; the whole answer (1.4 s) still runs far past
    // the answer time plus a frame's time and the inter-byte time (0.9 s), which only its bytes extend.
    QTest::newRow("6 slow bytes within the inter-byte time") << 6 << "Slow Device Model 1.00" << 250;
    QTest::newRow("7 answers under another address") << 7 << "Не совпадает адрес ModBus" << 50;
    QTest::newRow("8 empty") << 8 << noAnswer << 50;
    QTest::newRow("9 junk before its answer") << 9 << "Junk Dev 1.0" << 50;
    QTest::newRow("10 echo before its answer") << 10 << "Echo Dev 1.0" << 50;
    QTest::newRow("11 bad CRC") << 11 << "Ошибка контрольной суммы" << 50;
    QTest::newRow("12 another function") << 12 << "Не совпадает номер функции" << 50;
    QTest::newRow("13 0x11 without run indicator") << 13 << "Meter" << 50;
    QTest::newRow("14 0x11 name in Windows-1251") << 14 << "Счётчик 5" << 50;
    QTest::newRow("15 neither identification") << 15 << "Функция не поддерживается прибором (1)" << 50;
    QTest::newRow("16 exception 2") << 16 << "Недопустимый адрес данных (2)" << 50;
    QTest::newRow("17 empty") << 17 << noAnswer << 50;
  }
  void sweep() {
    QFETCH(int, address);
    QFETCH(int, interByteMs);
    if (sweeper_->comp.InterByte() != interByteMs) {
      // The inter-byte time is the line's: it takes effect when the channel opens.
      const qsizetype before = sweeper_->changes.size();
      sweeper_->comp.SetInterByte(interByteMs);
      sweeper_->comp.SetConnected(false);
      sweeper_->comp.SetConnected(true);
      QVERIFY(sweeper_->recorded.waitUntil([&] { return sweeper_->changes.size() >= before + 2; }, 10000));
      QCOMPARE(sweeper_->changes.mid(before), (QList<bool>{false, true}));
      sweeper_->changes = {true};
    }
    const Exchange e = sweeper_->name(address, 0, 15000);
    QCOMPARE(e.addr, address);
    QTEST(RowText(e), "row");
    QCOMPARE(sweeper_->changes, QList<bool>{true});
  }

  // --verbose shows why a row says what it says: every attempt, every byte that came back, each with
  // a timestamp in milliseconds and the port.
  void verboseShowsEveryAttemptAndByte() {
    auto c = SearchClient(kPort);
    QVERIFY(c);
    c->comp.SetRetries(2);
    const qsizetype from = server_.out.size();
    QCOMPARE(int(c->name(11).result), int(mrCrcError));  // bad CRC, asked twice
    // 7 answers as 8, and 8 was asked in the sweep a moment ago: that is 8's late answer, not a device
    // at another address (the sweep's row 7, before 8 was asked, reads 12).
    QCOMPARE(int(c->name(7).result), int(mrNoAnswer));
    c->comp.SetRetries(1);  // with two, the late answer would come during the second attempt, and count
    QCOMPARE(int(c->name(2).result), int(mrNoAnswer));  // answers after its time...
    QCOMPARE(int(c->name(3).result), int(mrNoAnswer));  // ...during this wait
    QVERIFY(server_.waitFor("address 3: result 1"));
    const QString log = QString::fromUtf8(server_.out.mid(from));
    const QString stamp = QStringLiteral(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} quorna\.frames: COM21 )");
    const auto has = [&](const QString &pattern) {
      return QRegularExpression(QStringLiteral("(^|\n)") + stamp + pattern).match(log).hasMatch();
    };
    QVERIFY2(has(R"(-> 0B 2B 0E 01 00 [0-9A-F ]+\(address 11, attempt 1 of 2\))"),
             qPrintable(log.right(3000)));
    QVERIFY(has(R"(-> 0B 2B 0E 01 00 [0-9A-F ]+\(address 11, attempt 2 of 2\))"));
    // The bad answer's bytes, both times, and each attempt's result.
    QCOMPARE(log.count(QRegularExpression(stamp + R"(<- 0B 2B 0E)")), 2);
    QVERIFY(has(R"(address 11, attempt 1 of 2: result 2)"));
    QVERIFY(has(R"(address 11, attempt 2 of 2: result 2)"));
    QVERIFY(has(R"(address 11: result 2)"));
    // Another address's answer to 7, dropped as the late answer of 8, and 2's answer late in the wait for 3.
    QVERIFY(has(R"(<- 08 2B 0E)"));
    QVERIFY(has(R"(<- \(late answer of address 8, dropped\) 08 2B 0E)"));
    QVERIFY(has(R"(<- 02 2B 0E)"));
    QVERIFY(has(R"(address 3: result 1)"));
  }

  // Other clients of the line ask a slow device and hang up before its answer, again and again, while
  // a search goes on: the search's channel stays open and its rows stay right.
  void clientsHangingUpKeepTheLine() {
    auto good = SearchClient(kPort);
    QVERIFY(good);
    const QList<std::pair<int, QString>> rows{{1, "First Dev 1.0"}, {3, "Прибор не отвечает"},
                                              {9, "Junk Dev 1.0"},  {11, "Ошибка контрольной суммы"},
                                              {13, "Meter"},        {17, "Прибор не отвечает"},
                                              {10, "Echo Dev 1.0"}};
    const QByteArray busyRequest = "< 14 2b 0e 01 00";  // the simulator's log of a request to 20
    for (const auto &[address, row] : rows) {
      std::vector<std::unique_ptr<RecordingClient>> quitters;
      for (int i = 0; i < 3; ++i) {
        auto q = SearchClient(kPort);
        QVERIFY(q);
        q->comp.SetDeviceAddres(kBusyDevice);
        q->comp.GetDeviceName(0);
        quitters.push_back(std::move(q));
      }
      const qsizetype seen = sim_.log().count(busyRequest);
      good->comp.SetDeviceAddres(address);
      const qsizetype before = good->of(0).size();
      good->comp.GetDeviceName(0);
      // Hang up once the first of them is on the wire, before the device answers it.
      QTRY_VERIFY_WITH_TIMEOUT(sim_.log().count(busyRequest) > seen, 10000);
      quitters.clear();
      QTRY_VERIFY_WITH_TIMEOUT(good->of(0).size() > before, 15000);
      QCOMPARE(good->of(0).size(), before + 1);
      const Exchange e = good->of(0).last();
      QCOMPARE(e.addr, address);
      QCOMPARE(RowText(e), row);
      QCOMPARE(good->changes, QList<bool>{true});
    }
    QVERIFY(good->comp.Connected());
    QVERIFY2(!server_.out.contains("lost:"), server_.out.right(3000).constData());
  }

  // A device that floods the line with junk for half a minute: the line is never lost, every request
  // gets its one answer, and the channel stays open.
  void junkFloodKeepsTheLine() {
    MbsimProcess flood;
    QVERIFY2(flood.start({"--port", kFloodPort, "--speed", "19200", "--flood", "1:2b:name=Flood Dev 1.0"}),
             qPrintable(flood.error()));
    QCOMPARE(flood.portName(), kFloodPort);
    auto c = SearchClient(kFloodPort);
    QVERIFY(c);
    QElapsedTimer clock;
    clock.start();
    int asked = 0;
    while (clock.elapsed() < kFloodSeconds * 1000) {
      const int address = 1 + asked % 2;
      const Exchange e = c->name(address, 0, 15000);
      ++asked;
      QCOMPARE(e.addr, address);
      // Whatever the junk made of the answer, the request was sent and answered on an open line.
      QVERIFY2(e.result != mrCannotSend, qPrintable(RowText(e)));
      if (e.result == mrOk) QCOMPARE(RowText(e), QStringLiteral("Flood Dev 1.0"));
      if (address == 2) QVERIFY(e.result != mrOk);
      QCOMPARE(c->changes, QList<bool>{true});
    }
    QCOMPARE(int(c->of(0).size()), asked);
    QVERIFY(asked >= 10);
    QVERIFY(c->comp.Connected());
    QVERIFY2(!server_.out.contains("lost:"), server_.out.right(3000).constData());
    c.reset();
    flood.stop();
  }
};

QTEST_GUILESS_MAIN(TestRows)
#include "tst_quornasrv_rows.moc"
