#include "Crc.h"
#include "Frames.h"
#include "MbMaster.h"
#include "PtyDevice.h"
#include "TestEnv.h"

#include <QSignalSpy>
#include <QTest>

using namespace modbus;

namespace {

QByteArray F(const char *hex) {
  return WithCrc(QByteArray::fromHex(hex));
}
QByteArray BadCrc(const char *hex) {
  QByteArray f = F(hex);
  f[f.size() - 1] = static_cast<char>(f[f.size() - 1] ^ 0x5A);
  return f;
}

const QByteArray kRead2 = ReadHoldingRegistersRequest(0, 2).pdu;
const QByteArray kAnswer = F("01030400010002");  // address 1: registers 1, 2
constexpr int kDeadlineMs = 5000;

Outcome OutcomeOf(const QSignalSpy &spy, int i = 0) {
  return spy.at(i).at(1).value<Outcome>();
}

}  // namespace

class MasterTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void initTestCase();
  void exchange_data();
  void exchange();
  void lateAnswerNotTakenForOtherAddress_data();
  void lateAnswerNotTakenForOtherAddress();
  void cancelThenNext();
  void floodThenNext();
  void closedLine();
  void lineVanishes();
  void finishedComesFromEventLoop();

 private:
  bool open(Master &m, const PtyDevice &dev, int interByteMs = 50);
  std::unique_ptr<TestEnv> env_;
};

void MasterTest::initTestCase() {
  env_ = std::make_unique<TestEnv>();
  qRegisterMetaType<Outcome>();
}

bool MasterTest::open(Master &m, const PtyDevice &dev, int interByteMs) {
  LineSettings s;
  s.devicePath = dev.slavePath();
  s.baud = 115200;
  s.parity = Parity::Even;  // a pseudo-terminal has none; opening must still succeed
  s.rs485 = true;           // and it refuses RS-485 control, which is no error either
  s.interByteMs = interByteMs;
  QString error;
  const bool ok = m.open(s, &error);
  if (!ok) qWarning("open: %s", qPrintable(error));
  return ok;
}

void MasterTest::exchange_data() {
  QTest::addColumn<int>("interByteMs");
  QTest::addColumn<int>("timeoutMs");
  QTest::addColumn<int>("attempts");
  QTest::addColumn<QList<QByteArrayList>>("scripts");  // per request the device sees; missing: silent
  QTest::addColumn<int>("result");
  QTest::addColumn<int>("requestsSeen");
  QTest::addColumn<int>("echoes");
  using S = QList<QByteArrayList>;
  const QByteArray wrongAddress = F("02030400010002");
  QTest::newRow("answers") << 50 << 500 << 1 << S{{kAnswer}} << int(kOk) << 1 << 0;
  QTest::newRow("silent") << 50 << 100 << 1 << S{} << int(kNoAnswer) << 1 << 0;
  QTest::newRow("crc fault") << 50 << 500 << 1 << S{{BadCrc("01030400010002")}} << int(kCrcError) << 1 << 0;
  QTest::newRow("wrong address only") << 50 << 150 << 1 << S{{wrongAddress}} << int(kWrongAddress) << 1 << 0;
  QTest::newRow("wrong address then answer")
      << 50 << 500 << 1 << S{{wrongAddress, "@20", kAnswer}} << int(kOk) << 1 << 0;
  QTest::newRow("glued to another's frame")
      << 50 << 500 << 1 << S{{wrongAddress + kAnswer}} << int(kOk) << 1 << 0;
  QTest::newRow("wrong function") << 50 << 150 << 1 << S{{F("01040400010002")}} << int(kWrongFunction) << 1
                                  << 0;
  // A late answer of a dropped request (another function) does not spoil the answer that follows it.
  QTest::newRow("other function then answer")
      << 50 << 500 << 1 << S{{F("01040400010002"), "@20", kAnswer}} << int(kOk) << 1 << 0;
  QTest::newRow("other function's exception then answer")
      << 50 << 500 << 1 << S{{F("018402"), kAnswer}} << int(kOk) << 1 << 0;
  QTest::newRow("exception 2") << 50 << 500 << 1 << S{{F("018302")}} << int(kException2) << 1 << 0;
  QTest::newRow("exception is not retried")
      << 50 << 500 << 3 << S{{F("018306")}} << int(kException6) << 1 << 0;
  QTest::newRow("echo then answer") << 50 << 500 << 1 << S{{"ECHO", "@10", kAnswer}} << int(kOk) << 1 << 1;
  QTest::newRow("echo glued to answer") << 50 << 500 << 1 << S{{"ECHO", kAnswer}} << int(kOk) << 1 << 1;
  QTest::newRow("echo only") << 50 << 150 << 1 << S{{"ECHO"}} << int(kNoAnswer) << 1 << 1;
  QTest::newRow("split, short gap") << 500 << 1000 << 1 << S{{kAnswer.left(4), "@30", kAnswer.mid(4)}}
                                    << int(kOk) << 1 << 0;
  QTest::newRow("split, long gap") << 40 << 1000 << 1 << S{{kAnswer.left(4), "@600", kAnswer.mid(4)}}
                                   << int(kBadLength) << 1 << 0;
  QTest::newRow("noise, then answer")
      << 50 << 500 << 1 << S{{QByteArray::fromHex("556677"), "@100", kAnswer}} << int(kOk) << 1 << 0;
  QTest::newRow("noise only") << 50 << 150 << 1 << S{{QByteArray::fromHex("556677")}} << int(kBadLength) << 1
                              << 0;
  QTest::newRow("lying count") << 50 << 500 << 1 << S{{F("0103FF0001")}} << int(kBadLength) << 1 << 0;
  QTest::newRow("first attempt silent") << 50 << 100 << 3 << S{{}, {kAnswer}} << int(kOk) << 2 << 0;
  QTest::newRow("crc fault, then answer")
      << 50 << 500 << 3 << S{{BadCrc("01030400010002")}, {kAnswer}} << int(kOk) << 2 << 0;
  QTest::newRow("all attempts fail, last counts")
      << 50 << 100 << 3 << S{{wrongAddress}, {}, {BadCrc("01030400010002")}} << int(kCrcError) << 3 << 0;
  QTest::newRow("all attempts silent") << 50 << 60 << 3 << S{} << int(kNoAnswer) << 3 << 0;
}

void MasterTest::exchange() {
  QFETCH(int, interByteMs);
  QFETCH(int, timeoutMs);
  QFETCH(int, attempts);
  QFETCH(QList<QByteArrayList>, scripts);
  QFETCH(int, result);
  QFETCH(int, requestsSeen);
  QFETCH(int, echoes);

  const QByteArray sent = RequestFrame(1, kRead2);
  PtyDevice dev(static_cast<int>(sent.size()));
  QVERIFY(dev.isOpen());
  dev.onRequest = [&](int i, const QByteArray &req) {
    if (i < scripts.size()) dev.play(scripts[i], req);
  };
  Master m;
  QVERIFY(open(m, dev, interByteMs));
  QSignalSpy spy(&m, &Master::finished);
  const std::uint64_t id = m.start({1, kRead2, timeoutMs, attempts});
  QVERIFY(id != 0);
  QVERIFY(m.busy());
  QVERIFY(spy.wait(kDeadlineMs));
  QCOMPARE(spy.count(), 1);
  QCOMPARE(spy.at(0).at(0).value<std::uint64_t>(), id);
  const Outcome out = OutcomeOf(spy);
  QCOMPARE(out.result, result);
  if (result == kOk)
    QCOMPARE(out.pdu, kAnswer.mid(1, kAnswer.size() - 3));
  else
    QVERIFY(out.pdu.isEmpty());
  QCOMPARE(dev.requests().size(), requestsSeen);
  for (const QByteArray &r : dev.requests()) QCOMPARE(r, sent);
  QCOMPARE(int(m.statistics().echoesSkipped), echoes);
  QVERIFY(!m.busy());
  // Exactly once: nothing more arrives for it.
  QVERIFY(!spy.wait(100));
}

void MasterTest::lateAnswerNotTakenForOtherAddress_data() {
  QTest::addColumn<QByteArrayList>("secondScript");
  QTest::addColumn<int>("result");
  const QByteArray late = kAnswer;
  const QByteArray fromTwo = F("02030400070008");
  QTest::newRow("late answer, then silence") << QByteArrayList{late} << int(kWrongAddress);
  QTest::newRow("late answer, then the answer") << QByteArrayList{late, "@10", fromTwo} << int(kOk);
}

// The first request times out; its answer comes while the next one, to another device, is waiting.
void MasterTest::lateAnswerNotTakenForOtherAddress() {
  QFETCH(QByteArrayList, secondScript);
  QFETCH(int, result);
  PtyDevice dev(static_cast<int>(RequestFrame(1, kRead2).size()));
  QVERIFY(dev.isOpen());
  dev.onRequest = [&](int i, const QByteArray &req) {
    if (i == 1) dev.play(secondScript, req);
  };
  Master m;
  QVERIFY(open(m, dev));
  QSignalSpy spy(&m, &Master::finished);
  m.start({1, kRead2, 80, 1});
  QVERIFY(spy.wait(kDeadlineMs));
  QCOMPARE(OutcomeOf(spy, 0).result, int(kNoAnswer));
  m.start({2, kRead2, 200, 1});
  QVERIFY(spy.wait(kDeadlineMs));
  QCOMPARE(spy.count(), 2);
  const Outcome out = OutcomeOf(spy, 1);
  QCOMPARE(out.result, result);
  if (result == kOk) QCOMPARE(out.pdu, QByteArray::fromHex("030400070008"));
  QCOMPARE(dev.requests().at(1), RequestFrame(2, kRead2));
}

// A cancelled request gets no finished(); its answer, late for the next request, is not taken for it.
void MasterTest::cancelThenNext() {
  const QByteArray read3 = ReadHoldingRegistersRequest(0, 3).pdu;
  PtyDevice dev(static_cast<int>(RequestFrame(1, kRead2).size()));
  QVERIFY(dev.isOpen());
  Master m;
  QVERIFY(open(m, dev));
  QSignalSpy spy(&m, &Master::finished);
  std::uint64_t first = 0;
  dev.onRequest = [&](int i, const QByteArray &) {
    if (i == 0) {
      m.cancel();
      QVERIFY(!m.busy());
      m.start({1, read3, 500, 2});
    } else if (i == 1) {
      dev.write(kAnswer + F("010306000100020003"));  // the cancelled one's answer comes first
    } else {
      dev.write(F("010306000100020003"));
    }
  };
  first = m.start({1, kRead2, 500, 1});
  QVERIFY(spy.wait(kDeadlineMs));
  QCOMPARE(spy.count(), 1);
  QVERIFY(spy.at(0).at(0).value<std::uint64_t>() != first);
  const Outcome out = OutcomeOf(spy);
  QCOMPARE(out.result, int(kOk));
  QCOMPARE(out.pdu, QByteArray::fromHex("0306000100020003"));
  QCOMPARE(dev.requests().size(), 3);
  QVERIFY(!spy.wait(100));
}

void MasterTest::floodThenNext() {
  PtyDevice dev(static_cast<int>(RequestFrame(1, kRead2).size()));
  QVERIFY(dev.isOpen());
  dev.onRequest = [&](int i, const QByteArray &) {
    if (i == 0) {
      QByteArray flood;
      for (int k = 0; k < 300; ++k) flood.append(static_cast<char>(k * 37 + 11));
      dev.write(flood);
    } else {
      dev.write(kAnswer);
    }
  };
  Master m;
  QVERIFY(open(m, dev));
  QSignalSpy spy(&m, &Master::finished);
  m.start({1, kRead2, 300, 1});
  QVERIFY(spy.wait(kDeadlineMs));
  const int code = OutcomeOf(spy).result;
  QVERIFY2(code != kOk && code >= kNoAnswer && code <= kBadFloat, qPrintable(QString::number(code)));
  m.start({1, kRead2, 500, 1});
  QVERIFY(spy.wait(kDeadlineMs));
  QCOMPARE(OutcomeOf(spy, 1).result, int(kOk));
}

void MasterTest::closedLine() {
  Master m;
  QSignalSpy spy(&m, &Master::finished);
  const std::uint64_t id = m.start({1, kRead2, 100, 1});
  QVERIFY(id != 0);
  QCOMPARE(spy.count(), 0);  // never from inside start()
  QVERIFY(spy.wait(kDeadlineMs));
  QCOMPARE(OutcomeOf(spy).result, int(kCannotSend));

  QString error;
  LineSettings s;
  s.devicePath = env_->root() + QStringLiteral("/no-such-device");
  QVERIFY(!m.open(s, &error));
  QVERIFY(!error.isEmpty());
  QVERIFY(!m.isOpen());
}

void MasterTest::lineVanishes() {
  PtyDevice dev(static_cast<int>(RequestFrame(1, kRead2).size()));
  QVERIFY(dev.isOpen());
  dev.onRequest = [&](int, const QByteArray &) { dev.vanish(); };
  Master m;
  QVERIFY(open(m, dev));
  QSignalSpy lost(&m, &Master::lineLost);
  QSignalSpy spy(&m, &Master::finished);
  m.start({1, kRead2, 3000, 1});
  QVERIFY(lost.wait(kDeadlineMs));
  QVERIFY(!m.isOpen());
  QVERIFY(spy.wait(kDeadlineMs));
  QCOMPARE(spy.count(), 1);
  QVERIFY(OutcomeOf(spy).result != kOk);
}

void MasterTest::finishedComesFromEventLoop() {
  PtyDevice dev(static_cast<int>(RequestFrame(1, kRead2).size()));
  QVERIFY(dev.isOpen());
  dev.onRequest = [&](int, const QByteArray &) { dev.write(kAnswer); };
  Master m;
  QVERIFY(open(m, dev));
  int delivered = 0;
  // The next request may start from inside the slot: a chain of transactions on one line.
  connect(&m, &Master::finished, this, [&](std::uint64_t, const Outcome &o) {
    QCOMPARE(o.result, int(kOk));
    if (++delivered < 20) QVERIFY(m.start({1, kRead2, 500, 1}) != 0);
  });
  m.start({1, kRead2, 500, 1});
  QTRY_COMPARE_WITH_TIMEOUT(delivered, 20, kDeadlineMs);
  QCOMPARE(dev.requests().size(), 20);
}

QTEST_GUILESS_MAIN(MasterTest)
#include "tst_master.moc"
