#include "Changes.h"
#include "Crc.h"
#include "Frames.h"
#include "MbMaster.h"
#include "PtyDevice.h"
#include "SerialLineDevice.h"
#include "TestEnv.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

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
  void lateAnswerOfSameRequestAccepted();
  void splitTailBeforeNextRequest();
  void staleBytesInDriverAreFlushed();
  void readOfNothingKeepsTheLine();
  void rs485Mode_data();
  void rs485Mode();
  void rs485BetweenOpenings();
  void closeGivesBackOnlyOurFlag();
  void floodThenNext();
  void closedLine();
  void stopBitsReachTheDevice_data();
  void stopBitsReachTheDevice();
  void openFailureKeepsTheSystemText_data();
  void openFailureKeepsTheSystemText();
  void lineVanishes();
  void finishedComesFromEventLoop();
  void zeroAnswerTimeNeverFinishesInsideStart();
  void silentAttemptsLastTheirAnswerTime_data();
  void silentAttemptsLastTheirAnswerTime();
  void answerHeldWhenTheWaitEnds_data();
  void answerHeldWhenTheWaitEnds();
  void lateAnswerOfAnyRecentRequest_data();
  void lateAnswerOfAnyRecentRequest();
  void retryWaitsForTheRestOfABadAnswer();

 private:
  bool open(Master &m, const PtyDevice &dev, int interByteMs = 50, int baud = 115200);
  std::unique_ptr<TestEnv> env_;
};

void MasterTest::initTestCase() {
  env_ = std::make_unique<TestEnv>();
  qRegisterMetaType<Outcome>();
}

bool MasterTest::open(Master &m, const PtyDevice &dev, int interByteMs, int baud) {
  LineSettings s;
  s.devicePath = dev.slavePath();
  s.baud = baud;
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
  // Bytes that do not begin with our address say nothing about our device.
  QTest::newRow("noise only") << 50 << 150 << 1 << S{{QByteArray::fromHex("556677")}} << int(kNoAnswer) << 1
                              << 0;
  QTest::newRow("noise and another address")
      << 50 << 150 << 1 << S{{QByteArray::fromHex("556677"), "@80", wrongAddress}} << int(kWrongAddress) << 1
      << 0;
  QTest::newRow("another address and another function")
      << 50 << 150 << 1 << S{{wrongAddress, "@80", F("01040400010002")}} << int(kWrongFunction) << 1 << 0;
  QTest::newRow("our address, length that does not fit")
      << 50 << 150 << 1 << S{{F("010302000100")}} << int(kBadLength) << 1 << 0;
  {
    // A device that answers correctly but slowly: every byte within the inter-byte time, the whole
    // answer well past the answer delay plus one frame's time.
    QByteArrayList slow{kAnswer.left(1)};
    for (qsizetype i = 1; i < kAnswer.size(); ++i) slow << "@40" << kAnswer.mid(i, 1);
    QTest::newRow("slow bytes within the inter-byte time") << 60 << 100 << 1 << S{slow} << int(kOk) << 1 << 0;
    QByteArrayList broken = slow;
    broken[2 * 5 - 1] = "@200";  // one gap longer than the inter-byte time
    QTest::newRow("slow bytes, one gap too long") << 60 << 100 << 1 << S{broken} << int(kBadLength) << 1 << 0;
  }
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
  // The answer of the address asked just before is late, not another device: noise for this request.
  QTest::newRow("late answer, then silence") << QByteArrayList{late} << int(kNoAnswer);
  QTest::newRow("late answer, then the answer") << QByteArrayList{late, "@10", fromTwo} << int(kOk);
  QTest::newRow("late exception, then silence") << QByteArrayList{F("018302")} << int(kNoAnswer);
  // Not the late answer: another function, or a third device, is a device at another address.
  QTest::newRow("first device, another function")
      << QByteArrayList{F("01040400010002")} << int(kWrongAddress);
  QTest::newRow("a third device") << QByteArrayList{F("03030400010002")} << int(kWrongAddress);
  QTest::newRow("late answer with a bad CRC") << QByteArrayList{BadCrc("01030400010002")} << int(kNoAnswer);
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

// Attempt 1 times out; its answer comes during attempt 2 and is taken: it answers the same request.
void MasterTest::lateAnswerOfSameRequestAccepted() {
  PtyDevice dev(static_cast<int>(RequestFrame(1, kRead2).size()));
  QVERIFY(dev.isOpen());
  dev.onRequest = [&](int i, const QByteArray &) {
    // Halfway through attempt 2, which begins as soon as attempt 1's 100 ms are over.
    if (i == 0) QTimer::singleShot(150, &dev, [&] { dev.write(kAnswer); });
  };
  Master m;
  QVERIFY(open(m, dev));
  QSignalSpy spy(&m, &Master::finished);
  m.start({1, kRead2, 100, 2});
  QVERIFY(spy.wait(kDeadlineMs));
  QCOMPARE(OutcomeOf(spy).result, int(kOk));
  QCOMPARE(dev.requests().size(), 2);
}

// The rest of a split answer is still coming when the next request is due: the engine waits for a
// quiet line (3.5 characters: 33 ms at 1200 baud) and drops it, so that it is not glued to the next
// device's answer and read as noise in its place.
void MasterTest::splitTailBeforeNextRequest() {
  PtyDevice dev(static_cast<int>(RequestFrame(1, kRead2).size()));
  QVERIFY(dev.isOpen());
  const QByteArray fromTwo = F("02030400070008");
  dev.onRequest = [&](int i, const QByteArray &request) {
    if (i == 0) dev.write(kAnswer.left(4));
    if (i == 1) dev.play({"@60", fromTwo}, request);
  };
  Master m;
  QVERIFY(open(m, dev, 100, 1200));
  QList<Outcome> outcomes;
  connect(&m, &Master::finished, this, [&](std::uint64_t, const Outcome &o) {
    outcomes.append(o);
    if (outcomes.size() == 1) {
      m.start({2, kRead2, 1000, 1});
      QTimer::singleShot(10, Qt::PreciseTimer, &dev, [&] { dev.write(kAnswer.mid(4)); });
    }
  });
  m.start({1, kRead2, 1000, 1});
  QTRY_COMPARE_WITH_TIMEOUT(outcomes.size(), 2, kDeadlineMs);
  QCOMPARE(outcomes[0].result, int(kBadLength));
  QCOMPARE(outcomes[1].result, int(kOk));
  QCOMPARE(outcomes[1].pdu, QByteArray::fromHex("030400070008"));
  QCOMPARE(int(m.statistics().bytesDropped), int(kAnswer.size() - 4));
}

// Bytes that reached the driver before the request and were never read (a late answer that looks
// like this request's) must not be taken for its answer.
void MasterTest::staleBytesInDriverAreFlushed() {
  PtyDevice dev(static_cast<int>(RequestFrame(1, kRead2).size()));
  QVERIFY(dev.isOpen());
  Master m;
  QVERIFY(open(m, dev));
  QSignalSpy spy(&m, &Master::finished);
  // Without the event loop the engine cannot read them: they wait in the driver.
  dev.write(kAnswer);
  QVERIFY(dev.waitUntilQueued(static_cast<int>(kAnswer.size()), kDeadlineMs));
  m.start({1, kRead2, 150, 1});
  QVERIFY(spy.wait(kDeadlineMs));
  QCOMPARE(OutcomeOf(spy).result, int(kNoAnswer));
  QCOMPARE(dev.requests().size(), 1);
}

// Someone else drains the line between the engine's poll and its read, as the input flush does to a
// read notification already due: the engine reads nothing, which is no lost line.
void MasterTest::readOfNothingKeepsTheLine() {
  PtyDevice dev(static_cast<int>(RequestFrame(1, kRead2).size()));
  QVERIFY(dev.isOpen());
  Master m;
  QVERIFY(open(m, dev));
  QSignalSpy lost(&m, &Master::lineLost);
  std::atomic<bool> stop{false};
  const int fd = dev.slaveFd();
  std::thread thief([&] {
    char buf[64];
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) (void)::read(fd, buf, sizeof buf);
    }
  });
  QTimer flood;
  connect(&flood, &QTimer::timeout, this, [&] { dev.write(QByteArray::fromHex("55")); });
  flood.start(1);
  // The flood's ticks are the moments to look at the engine's counters again.
  Changes changes;
  connect(&flood, &QTimer::timeout, &changes, &Changes::notify);
  changes.waitUntil([&] { return m.statistics().emptyReads >= 20 || !lost.isEmpty(); }, 20000);
  flood.stop();
  stop = true;
  thief.join();
  QVERIFY2(lost.isEmpty(), lost.isEmpty() ? "" : qPrintable(lost.first().first().toString()));
  QVERIFY(m.isOpen());
  QVERIFY2(m.statistics().emptyReads > 0, "the engine never read nothing; the test did not test");
  // And the line still works: the port reads by itself again, without a look at the deadline.
  dev.onRequest = [&](int, const QByteArray &) { dev.write(kAnswer); };
  QSignalSpy spy(&m, &Master::finished);
  const std::uint64_t caughtUp = m.statistics().caughtUp;
  m.start({1, kRead2, 500, 1});
  QVERIFY(spy.wait(kDeadlineMs));
  QCOMPARE(OutcomeOf(spy).result, int(kOk));
  QCOMPARE(m.statistics().caughtUp, caughtUp);
}

namespace {
// A UART driver's RS-485 settings, as the engine sees them through TIOCGRS485 / TIOCSRS485.
struct FakeRs485 {
  serial_rs485 state{};
  int getError = 0;
  int setError = 0;
  QList<quint32> sets;  // flags of every set, in order
  Rs485Io io() {
    Rs485Io io;
    io.get = [this](int, serial_rs485 &conf) {
      if (getError) return getError;
      conf = state;
      return 0;
    };
    io.set = [this](int, const serial_rs485 &conf) {
      if (setError) return setError;
      state = conf;
      sets.append(conf.flags);
      return 0;
    };
    return io;
  }
  // Serial devices that reach the driver through io().
  LineDeviceFactory factory() {
    return [this](const LineSettings &) { return std::make_unique<SerialLineDevice>(io()); };
  }
};
}  // namespace

void MasterTest::rs485Mode_data() {
  QTest::addColumn<quint32>("driverFlags");
  QTest::addColumn<int>("linkType");  // -1 none, 0 RS-232, 1 RS-485
  QTest::addColumn<int>("getError");
  QTest::addColumn<int>("setError");
  QTest::addColumn<bool>("opens");
  QTest::addColumn<QList<quint32>>("sets");  // flags written, at open and at close
  QTest::addColumn<bool>("warns");           // opens, but says the driver kept its mode
  using L = QList<quint32>;
  const quint32 on = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
  const quint32 off = SER_RS485_RTS_AFTER_SEND;
  QTest::newRow("off, RS-485 asked: only the enable flag, restored")
      << off << 1 << 0 << 0 << true << L{off | SER_RS485_ENABLED, off} << false;
  QTest::newRow("on, RS-232 asked: only the enable flag, restored")
      << on << 0 << 0 << 0 << true << L{SER_RS485_RTS_ON_SEND, on} << false;
  QTest::newRow("on, RS-485 asked: nothing to change") << on << 1 << 0 << 0 << true << L{} << false;
  QTest::newRow("off, RS-232 asked: nothing to change") << off << 0 << 0 << 0 << true << L{} << false;
  QTest::newRow("on, no link type: driver left alone") << on << -1 << 0 << 0 << true << L{} << false;
  QTest::newRow("no RS-485 mode (ENOTTY)") << quint32(0) << 1 << ENOTTY << 0 << true << L{} << false;
  QTest::newRow("driver refuses the change (EINVAL)") << off << 1 << 0 << EINVAL << true << L{} << true;
  QTest::newRow("driver fails (EIO)") << off << 1 << 0 << EIO << false << L{} << false;
  QTest::newRow("settings unreadable (EIO)") << off << 1 << EIO << 0 << false << L{} << false;
}

void MasterTest::rs485Mode() {
  QFETCH(quint32, driverFlags);
  QFETCH(int, linkType);
  QFETCH(int, getError);
  QFETCH(int, setError);
  QFETCH(bool, opens);
  QFETCH(QList<quint32>, sets);
  QFETCH(bool, warns);
  PtyDevice dev(8);
  QVERIFY(dev.isOpen());
  FakeRs485 driver;
  driver.state.flags = driverFlags;
  driver.state.delay_rts_before_send = 3;
  driver.state.delay_rts_after_send = 7;
  driver.getError = getError;
  driver.setError = setError;
  Master m;
  m.setDeviceFactory(driver.factory());
  LineSettings s;
  s.devicePath = dev.slavePath();
  s.baud = 115200;
  if (linkType >= 0) s.rs485 = linkType == 1;
  QString error;
  const QRegularExpression refused(QStringLiteral("refused to enable RS-485 .*it stays off"));
  if (warns) QTest::ignoreMessage(QtWarningMsg, refused);  // and fails when it is not logged
  QCOMPARE(m.open(s, &error), opens);
  QCOMPARE(m.openWarnings().size(), warns ? 1 : 0);
  if (warns)
    QVERIFY2(refused.match(m.openWarnings().first()).hasMatch(), qPrintable(m.openWarnings().first()));
  if (!opens) {
    QVERIFY(error.contains(QStringLiteral("RS-485")));
    QCOMPARE(driver.state.flags, driverFlags);
    return;
  }
  if (!sets.isEmpty()) QCOMPARE(driver.state.flags, sets.first());
  // The other settings of the driver are never touched.
  QCOMPARE(driver.state.delay_rts_before_send, 3u);
  QCOMPARE(driver.state.delay_rts_after_send, 7u);
  m.close();
  QCOMPARE(driver.sets, sets);
  QCOMPARE(driver.state.flags, driverFlags);
}

// Two clients of one line with other link types: each opening gets its mode, and the driver ends as it was.
// The port's own error comes with the failed open; it is not cleared on the way.
void MasterTest::openFailureKeepsTheSystemText_data() {
  QTest::addColumn<QString>("path");
  QTest::addColumn<QString>("text");
  QTest::newRow("no such device") << "/dev/lintaro-no-such-tty"
                                  << QString::fromLocal8Bit(std::strerror(ENOENT));
  QTest::newRow("not a terminal") << "/dev/null" << QString::fromLocal8Bit(std::strerror(ENOTTY));
}

void MasterTest::openFailureKeepsTheSystemText() {
  QFETCH(QString, path);
  QFETCH(QString, text);
  Master m;
  LineSettings s;
  s.devicePath = path;
  s.baud = 19200;
  QString error;
  QVERIFY(!m.open(s, &error));
  QVERIFY2(error.startsWith(path) || error.contains(path + QLatin1Char(':')), qPrintable(error));
  QVERIFY2(error.endsWith(text), qPrintable(error));
}

void MasterTest::stopBitsReachTheDevice_data() {
  QTest::addColumn<int>("stopBits");
  QTest::newRow("one") << 1;
  QTest::newRow("two") << 2;
}

void MasterTest::stopBitsReachTheDevice() {
  QFETCH(int, stopBits);
  PtyDevice dev(8);
  QVERIFY(dev.isOpen());
  Master m;
  LineSettings s;
  s.devicePath = dev.slavePath();
  s.baud = 19200;
  s.stopBits = stopBits;
  QString error;
  QVERIFY2(m.open(s, &error), qPrintable(error));
  termios t{};
  QCOMPARE(::tcgetattr(dev.slaveFd(), &t), 0);
  QCOMPARE((t.c_cflag & CSTOPB) != 0, stopBits == 2);
}

void MasterTest::rs485BetweenOpenings() {
  PtyDevice dev(8);
  QVERIFY(dev.isOpen());
  FakeRs485 driver;
  driver.state.flags = SER_RS485_RTS_ON_SEND;
  Master m;
  m.setDeviceFactory(driver.factory());
  LineSettings s;
  s.devicePath = dev.slavePath();
  s.baud = 115200;
  QString error;
  s.rs485 = true;
  QVERIFY2(m.open(s, &error), qPrintable(error));
  QVERIFY(driver.state.flags & SER_RS485_ENABLED);
  s.rs485 = false;
  QVERIFY2(m.open(s, &error), qPrintable(error));  // open() closes first
  QVERIFY(!(driver.state.flags & SER_RS485_ENABLED));
  s.rs485 = true;
  QVERIFY2(m.open(s, &error), qPrintable(error));
  QVERIFY(driver.state.flags & SER_RS485_ENABLED);
  s.rs485.reset();
  QVERIFY2(m.open(s, &error), qPrintable(error));
  QCOMPARE(driver.state.flags, quint32(SER_RS485_RTS_ON_SEND));
  m.close();
  QCOMPARE(driver.state.flags, quint32(SER_RS485_RTS_ON_SEND));
}

// What others changed in the driver while the line was open stays: close turns back only the enable flag.
void MasterTest::closeGivesBackOnlyOurFlag() {
  PtyDevice dev(8);
  QVERIFY(dev.isOpen());
  FakeRs485 driver;
  driver.state.flags = SER_RS485_RTS_AFTER_SEND;
  driver.state.delay_rts_after_send = 7;
  Master m;
  m.setDeviceFactory(driver.factory());
  LineSettings s;
  s.devicePath = dev.slavePath();
  s.baud = 115200;
  s.rs485 = true;
  QString error;
  QVERIFY2(m.open(s, &error), qPrintable(error));
  QCOMPARE(driver.state.flags, quint32(SER_RS485_RTS_AFTER_SEND | SER_RS485_ENABLED));
  driver.state.flags |= SER_RS485_RX_DURING_TX;
  driver.state.delay_rts_after_send = 9;
  m.close();
  QCOMPARE(driver.state.flags, quint32(SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX));
  QCOMPARE(driver.state.delay_rts_after_send, 9u);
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

void MasterTest::zeroAnswerTimeNeverFinishesInsideStart() {
  // The frame goes to the driver inside start() and an answer time of 0 ends each attempt at once:
  // the owner still learns the id before the transaction's end.
  PtyDevice dev(static_cast<int>(RequestFrame(1, kRead2).size()));
  QVERIFY(dev.isOpen());
  Master m;
  QVERIFY(open(m, dev));
  QSignalSpy spy(&m, &Master::finished);
  const std::uint64_t id = m.start({1, kRead2, 0, 3});
  QVERIFY(id != 0);
  QCOMPARE(spy.count(), 0);
  QVERIFY(spy.wait(kDeadlineMs));
  QCOMPARE(spy.count(), 1);
  QCOMPARE(spy.at(0).at(0).toULongLong(), id);
  QCOMPARE(OutcomeOf(spy).result, int(kNoAnswer));
  QCOMPARE(m.statistics().requestsSent, std::uint64_t(3));
}

void MasterTest::silentAttemptsLastTheirAnswerTime_data() {
  QTest::addColumn<int>("timeoutMs");
  QTest::addColumn<int>("attempts");
  QTest::newRow("1 ms, once") << 1 << 1;
  QTest::newRow("7 ms, once") << 7 << 1;
  QTest::newRow("30 ms, three times") << 30 << 3;
}

void MasterTest::silentAttemptsLastTheirAnswerTime() {
  // An answer may come up to the last moment of its time: a silent attempt never ends before it, however
  // the time falls between the clock's milliseconds. (How little later it ends is the benchmark's.)
  QFETCH(int, timeoutMs);
  QFETCH(int, attempts);
  PtyDevice dev(static_cast<int>(RequestFrame(1, kRead2).size()));
  QVERIFY(dev.isOpen());
  Master m;
  QVERIFY(open(m, dev));
  QSignalSpy spy(&m, &Master::finished);
  for (int round = 0; round < 10; ++round) {
    QElapsedTimer t;
    t.start();
    QVERIFY(m.start({1, kRead2, timeoutMs, attempts}) != 0);
    QVERIFY(spy.wait(kDeadlineMs));
    const qint64 took = t.nsecsElapsed();
    QCOMPARE(OutcomeOf(spy).result, int(kNoAnswer));
    spy.clear();
    QVERIFY2(took >= qint64(timeoutMs) * attempts * 1000000,
             qPrintable(QStringLiteral("%1 ns for %2 x %3 ms").arg(took).arg(attempts).arg(timeoutMs)));
  }
  QCOMPARE(dev.requests().size(), 10 * attempts);
}

namespace {
// The engine's thread does not come back to its event loop for that long, as when the process is
// stopped or not scheduled: the fault under test, not a wait for a result.
void Stall(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
}  // namespace

void MasterTest::answerHeldWhenTheWaitEnds_data() {
  QTest::addColumn<QByteArray>("held");   // written when the engine's thread stalls, left in the driver
  QTest::addColumn<QByteArray>("after");  // written once the thread runs again
  // The alarm of the answer time and the port's notification are due at the same pass of the loop.
  QTest::newRow("whole answer in the driver") << kAnswer << QByteArray();
  QTest::newRow("its first bytes in the driver, the rest coming") << kAnswer.left(3) << kAnswer.mid(3);
}

// The answer is in the driver when the engine's answer time runs out, because the engine's thread did
// not come back to its event loop in time: it came, and it counts.
void MasterTest::answerHeldWhenTheWaitEnds() {
  QFETCH(QByteArray, held);
  QFETCH(QByteArray, after);
  constexpr int kTimeoutMs = 100;
  PtyDevice dev(static_cast<int>(RequestFrame(1, kRead2).size()));
  QVERIFY(dev.isOpen());
  bool stalled = false;
  dev.onRequest = [&](int, const QByteArray &request) {
    dev.write(held);
    stalled = dev.waitUntilQueued(static_cast<int>(held.size()), kDeadlineMs);
    Stall(3 * kTimeoutMs);
    if (!after.isEmpty()) dev.play({"@10", after}, request);
  };
  Master m;
  QVERIFY(open(m, dev));
  QSignalSpy spy(&m, &Master::finished);
  for (int round = 0; round < 3; ++round) {
    m.start({1, kRead2, kTimeoutMs, 1});
    QVERIFY(spy.wait(kDeadlineMs));
    QVERIFY2(stalled, "the answer never waited in the driver; the test did not test");
    QCOMPARE(OutcomeOf(spy, round).result, int(kOk));
    QCOMPARE(OutcomeOf(spy, round).pdu, kAnswer.mid(1, kAnswer.size() - 3));
  }
  QCOMPARE(int(m.statistics().caughtUp), 3);
}

void MasterTest::lateAnswerOfAnyRecentRequest_data() {
  QTest::addColumn<QList<int>>("asked");        // addresses asked before, each silent
  QTest::addColumn<QList<QByteArray>>("pdus");  // their requests (one for all when a single one)
  QTest::addColumn<int>("address");             // the request during which the frame comes
  QTest::addColumn<QByteArray>("pdu");
  QTest::addColumn<QByteArrayList>("script");  // what comes during it
  QTest::addColumn<int>("result");
  using L = QList<int>;
  using P = QList<QByteArray>;
  const QByteArray deviceId = ReadDeviceIdentificationRequest().pdu;
  const QByteArray serverId = ReportServerIdRequest().pdu;
  const QByteArray idAnswer = F("012B0E01010000010003414243");
  const QByteArray fromFour = F("04030400070008");
  QTest::newRow("answer of the request three before")
      << L{1, 2, 3} << P{kRead2} << 4 << kRead2 << QByteArrayList{kAnswer} << int(kNoAnswer);
  QTest::newRow("exception of the request two before")
      << L{1, 2, 3} << P{kRead2} << 4 << kRead2 << QByteArrayList{F("018302")} << int(kNoAnswer);
  QTest::newRow("late answer, then the answer")
      << L{1, 2, 3} << P{kRead2} << 4 << kRead2 << QByteArrayList{kAnswer, "@10", fromFour} << int(kOk);
  // A name is asked by 0x2B, then by 0x11 when the device refuses it.
  QTest::newRow("another device's 0x2B answer during the 0x11 step")
      << L{1, 2} << P{deviceId} << 2 << serverId << QByteArrayList{idAnswer} << int(kNoAnswer);
  QTest::newRow("the refusal of 0x2B again during the 0x11 step")
      << L{1, 2} << P{deviceId} << 2 << serverId << QByteArrayList{F("02AB01")} << int(kNoAnswer);
  // Not late answers.
  QTest::newRow("an address not asked")
      << L{1, 2, 3} << P{kRead2} << 4 << kRead2 << QByteArrayList{F("05030400010002")} << int(kWrongAddress);
  QTest::newRow("no answer to what was asked")
      << L{1, 2, 3} << P{kRead2} << 4 << kRead2 << QByteArrayList{F("02040400010002")} << int(kWrongAddress);
  QTest::newRow("same address and function as a recent one: its own answer")
      << L{1, 2} << P{kRead2} << 1 << kRead2 << QByteArrayList{kAnswer} << int(kOk);
  QTest::newRow("same address, another function than asked")
      << L{2} << P{deviceId} << 2 << kRead2 << QByteArrayList{F("02040400010002")} << int(kWrongFunction);
}

// Requests time out one after the other; an answer of any of them, coming while a later one waits, is
// that request's late answer and never the later one's result.
void MasterTest::lateAnswerOfAnyRecentRequest() {
  QFETCH(QList<int>, asked);
  QFETCH(QList<QByteArray>, pdus);
  QFETCH(int, address);
  QFETCH(QByteArray, pdu);
  QFETCH(QByteArrayList, script);
  QFETCH(int, result);
  PtyDevice dev(1);  // requests of several sizes: the test does not look at them
  QVERIFY(dev.isOpen());
  Master m;
  m.setTracing(true);
  QList<LineEvent> late;
  connect(&m, &Master::lineEvent, this, [&](const LineEvent &e) {
    if (e.lateFrom) late.append(e);
  });
  QVERIFY(open(m, dev));
  QSignalSpy spy(&m, &Master::finished);
  for (qsizetype i = 0; i < asked.size(); ++i) {
    m.start({static_cast<std::uint8_t>(asked[i]), pdus.value(i, pdus.first()), 40, 1});
    QVERIFY(spy.wait(kDeadlineMs));
    QCOMPARE(OutcomeOf(spy, int(i)).result, int(kNoAnswer));
  }
  m.start({static_cast<std::uint8_t>(address), pdu, 300, 1});
  dev.play(script, {});
  QVERIFY(spy.wait(kDeadlineMs));
  QCOMPARE(OutcomeOf(spy, int(asked.size())).result, result);
  // Each late answer is told on the line's events, with the address it came from.
  const bool expectLate = result == kNoAnswer || script.size() > 1;
  QCOMPARE(int(m.statistics().lateAnswers), expectLate ? 1 : 0);
  QCOMPARE(late.size(), expectLate ? 1 : 0);
  if (expectLate) {
    QCOMPARE(late.first().bytes, script.first());
    QCOMPARE(int(*late.first().lateFrom), int(static_cast<std::uint8_t>(script.first()[0])));
  }
}

// At 1200 baud a bad answer is decided by its first bytes (a byte count no request fits) while the
// rest is still arriving. The next attempt waits for the line to fall quiet; sent at once, the rest
// would come first and spoil its answer.
void MasterTest::retryWaitsForTheRestOfABadAnswer() {
  PtyDevice dev(static_cast<int>(RequestFrame(1, kRead2).size()));
  QVERIFY(dev.isOpen());
  const QByteArray one = QByteArray::fromHex("01");
  dev.onRequest = [&](int i, const QByteArray &request) {
    // A character is 9.2 ms at 1200 baud (11 bits).
    if (i == 0)
      dev.play({QByteArray::fromHex("0103FF"), "@9", one, "@9", one, "@9", one, "@9", one}, request);
    if (i == 1) dev.play({"@40", kAnswer}, request);
  };
  Master m;
  QVERIFY(open(m, dev, 100, 1200));
  QSignalSpy spy(&m, &Master::finished);
  m.start({1, kRead2, 500, 2});
  QVERIFY(spy.wait(kDeadlineMs));
  QCOMPARE(OutcomeOf(spy).result, int(kOk));
  QCOMPARE(dev.requests().size(), 2);
  QCOMPARE(int(m.statistics().bytesDropped), 4);
}

QTEST_GUILESS_MAIN(MasterTest)
#include "tst_master.moc"
