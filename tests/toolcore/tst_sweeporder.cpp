/*
 * Checks the order in which a port sweep visits line settings and addresses, and the small index
 * steps and lookups that go with it. Walk drives a sweep with two nested loops: addresses run
 * fastest, and once they are used up the next setting is taken. Its written steps are compared
 * with the expected order and with Total, and a second walk checks RequestsLeft at each request.
 * The remaining cases call the step functions directly, at and around their bounds.
 */
#include <QTest>

#include "SweepOrder.h"

using QuornaSrv_TLB::paEven;
using QuornaSrv_TLB::paNone;
using QuornaSrv_TLB::paOdd;
using QuornaSrv_TLB::TxParity;

namespace {

// A walk of a sweep written as "speed/parity/stop:address" steps.
QStringList Walk(PortSweep sweep) {
  // The sweep came by value, so walking moves a copy and the caller's const sweep can still be
  // asked for its total.
  QStringList steps;
  // The loops below record a step before they ask for the next, so a sweep without addresses would
  // wrongly give one.
  if (sweep.Addresses() == 0) return steps;
  do {
    do {
      const LineSetting &s = sweep.Setting();
      steps << QStringLiteral("%1/%2/%3:%4")
                   .arg(s.speed)
                   .arg(ParityName(s.parity))
                   .arg(s.stopBits)
                   .arg(sweep.AddressIndex());
    } while (sweep.NextAddress());
  } while (sweep.NextSetting());
  return steps;
}

}  // namespace

class TestSweepOrder : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void order_data() {
    QTest::addColumn<QList<int>>("speeds");
    QTest::addColumn<QList<TxParity>>("parities");
    QTest::addColumn<QList<int>>("stopBits");
    QTest::addColumn<int>("addresses");
    QTest::addColumn<QStringList>("steps");
    QTest::newRow("speeds then addresses")
        << QList<int>{9600, 19200} << QList<TxParity>{paNone} << QList<int>{1} << 2
        << QStringList{"9600/none/1:0", "9600/none/1:1", "19200/none/1:0", "19200/none/1:1"};
    QTest::newRow("speeds in the order given")
        << QList<int>{19200, 1200} << QList<TxParity>{paNone} << QList<int>{1} << 1
        << QStringList{"19200/none/1:0", "1200/none/1:0"};
    // Speeds change fastest, then stop bits, then parity: 2 x 2 x 2 settings with one address make
    // 8 steps.
    QTest::newRow("parity outermost, stop bits next")
        << QList<int>{9600, 19200} << QList<TxParity>{paEven, paOdd} << QList<int>{1, 2} << 1
        << QStringList{"9600/even/1:0", "19200/even/1:0", "9600/even/2:0", "19200/even/2:0",
                       "9600/odd/1:0",  "19200/odd/1:0",  "9600/odd/2:0",  "19200/odd/2:0"};
    QTest::newRow("no addresses") << QList<int>{9600} << QList<TxParity>{paNone} << QList<int>{1} << 0
                                  << QStringList{};
  }
  void order() {
    QFETCH(QList<int>, speeds);
    QFETCH(QList<TxParity>, parities);
    QFETCH(QList<int>, stopBits);
    QFETCH(int, addresses);
    QFETCH(QStringList, steps);
    const PortSweep sweep(speeds, parities, stopBits, addresses);
    QCOMPARE(Walk(sweep), steps);
    QCOMPARE(sweep.Total(), qint64(steps.size()));
  }

  // Before each request the requests left, that one included, count down to one.
  void requestsLeftCountDown() {
    PortSweep sweep({1200, 9600, 19200}, {paNone, paEven}, {1}, 4);
    qint64 expected = sweep.Total();
    // 3 speeds x 2 parities x 1 stop bits x 4 addresses.
    QCOMPARE(expected, qint64(24));
    do {
      do {
        QCOMPARE(sweep.RequestsLeft(sweep.AddressIndex()), expected);
        --expected;
        // At the last address the index passed is 4, one past the end. The count must then equal
        // that of the next setting's first request: 20 after the first setting.
        QCOMPARE(sweep.RequestsLeft(sweep.AddressIndex() + 1), expected);
      } while (sweep.NextAddress());
    } while (sweep.NextSetting());
    QCOMPARE(expected, qint64(0));
  }

  // The window's steps: its speed never passes the upper box, its port never the last one.
  void windowSteps_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("bound");
    QTest::addColumn<int>("speedAfter");
    QTest::addColumn<bool>("speedMoved");
    QTest::addColumn<int>("portAfter");
    QTest::addColumn<bool>("portMoved");
    QTest::newRow("below") << 3 << 5 << 4 << true << 4 << true;
    // The speed bound is the upper index, the port bound the count.
    QTest::newRow("below the upper speed, at the last of six ports") << 5 << 6 << 6 << true << 5 << false;
    QTest::newRow("at the bound") << 5 << 5 << 5 << false << 5 << false;
    // An index already above the bound stays where it is and is not pulled back to it.
    QTest::newRow("upper box moved below") << 7 << 5 << 7 << false << 7 << false;
  }
  void windowSteps() {
    QFETCH(int, index);
    QFETCH(int, bound);
    // Each step changes its index in place, so speed and port start from separate copies.
    int speed = index, port = index;
    QTEST(NextSpeedIndex(speed, bound), "speedMoved");
    QTEST(speed, "speedAfter");
    QTEST(NextPortIndex(port, bound), "portMoved");
    QTEST(port, "portAfter");
  }

  void addressStepPassesTheEnd() {
    int index = 1;
    // Unlike the window's steps, this one moves the index even when it returns false: 1 becomes 2,
    // the count itself, which marks the end.
    QVERIFY(!NextAddressIndex(index, 2));
    QCOMPARE(index, 2);
    index = 0;
    QVERIFY(NextAddressIndex(index, 2));
    QCOMPARE(index, 1);
  }

  void speedsAndModes() {
    QCOMPARE(ComSpeeds().size(), 10);
    QCOMPARE(ComSpeeds().first(), QStringLiteral("300"));
    QCOMPARE(ComSpeeds().last(), QStringLiteral("115200"));
    QCOMPARE(int(ModeOfStopBits(1)), 0);
    QCOMPARE(int(ModeOfStopBits(2)), 1);
    QCOMPARE(ParityOfItem(0), paNone);
    QCOMPARE(ParityOfItem(1), paOdd);
    QCOMPARE(ParityOfItem(2), paEven);
    // Qt's index for no selected item; it must fall back to no parity.
    QCOMPARE(ParityOfItem(-1), paNone);
  }
};

QTEST_APPLESS_MAIN(TestSweepOrder)
#include "tst_sweeporder.moc"
