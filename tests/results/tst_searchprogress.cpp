// The search's progress: the total as the sweep will walk it, the count done and the time left.

#include <QtTest>
#include <functional>

#include "SearchProgress.h"

namespace {

// Speed list indexes.
constexpr int k300 = 0, k4800 = 4, k9600 = 5, k19200 = 6, k115200 = 9;

// Walks a sweep as the window does, reading the boxes through the given functions at the moments the
// sweep reads them, and records the total the progress shows after each row.
struct Walk {
  int ports = 1;
  int addresses = 1;
  std::function<int(qint64 done)> lower;
  std::function<int(qint64 done)> upper;

  // Returns the rows the sweep makes; totals gets the total shown at the start and after each row.
  qint64 Run(SearchProgress &progress, QList<qint64> &totals) const {
    qint64 now = 0, done = 0;
    int speed = lower(0);
    const auto place = [&](int port, int asked) {
      return SweepPlace{ports, port, addresses, asked, speed, lower(done), upper(done)};
    };
    progress.Start(now, RequestsLeft(place(0, 0)));
    totals << progress.Total();
    for (int port = 0; port < ports; ++port) {
      if (port > 0) speed = lower(done);
      for (;;) {
        for (int a = 0; a < addresses; ++a) {
          progress.RequestSent(now);
          now += 10;
          ++done;
          progress.RowDone(now, speed, false, RequestsLeft(place(port, a + 1)));
          totals << progress.Total();
        }
        if (speed >= upper(done)) break;
        ++speed;
      }
    }
    progress.Finish(now);
    return done;
  }
};

}  // namespace

class TestSearchProgress : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void totalBeforeTheFirstRequest_data() {
    QTest::addColumn<int>("ports");
    QTest::addColumn<int>("addresses");
    QTest::addColumn<int>("lower");
    QTest::addColumn<int>("upper");
    QTest::addColumn<qint64>("total");
    QTest::newRow("one port, one speed") << 1 << 3 << k9600 << k9600 << qint64(3);
    QTest::newRow("one port, two speeds") << 1 << 2 << k9600 << k19200 << qint64(4);
    QTest::newRow("all speeds, 1-247, two ports") << 2 << 247 << k300 << k115200 << qint64(4940);
    QTest::newRow("three ports") << 3 << 5 << k4800 << k19200 << qint64(45);
    QTest::newRow("lower above upper: the lower only") << 2 << 4 << k19200 << k4800 << qint64(8);
    QTest::newRow("no addresses") << 2 << 0 << k300 << k115200 << qint64(0);
  }

  void totalBeforeTheFirstRequest() {
    QFETCH(int, ports);
    QFETCH(int, addresses);
    QFETCH(int, lower);
    QFETCH(int, upper);
    QFETCH(qint64, total);
    QCOMPARE(RequestsLeft({ports, 0, addresses, 0, lower, lower, upper}), total);
  }

  // The total always equals the rows the walk makes in the end, when the boxes stay; when they change,
  // the total follows from the next row on.
  void totalFollowsTheBoxes_data() {
    QTest::addColumn<int>("ports");
    QTest::addColumn<int>("addresses");
    QTest::addColumn<int>("lower0");
    QTest::addColumn<int>("upper0");
    // After this many rows the boxes hold lower1 and upper1.
    QTest::addColumn<int>("changeAt");
    QTest::addColumn<int>("lower1");
    QTest::addColumn<int>("upper1");
    QTest::addColumn<qint64>("firstTotal");
    QTest::addColumn<qint64>("rows");
    QTest::newRow("one port, boxes stay")
        << 1 << 3 << k4800 << k19200 << 0 << k4800 << k19200 << qint64(9) << qint64(9);
    QTest::newRow("two ports, boxes stay")
        << 2 << 3 << k4800 << k19200 << 0 << k4800 << k19200 << qint64(18) << qint64(18);
    QTest::newRow("upper lowered at the first speed")
        << 1 << 3 << k4800 << k19200 << 1 << k4800 << k4800 << qint64(9) << qint64(3);
    QTest::newRow("upper lowered below the current speed")
        << 2 << 2 << k4800 << k19200 << 3 << k4800 << k4800 << qint64(12) << qint64(6);
    QTest::newRow("upper raised") << 1 << 2 << k4800 << k4800 << 1 << k4800 << k9600 << qint64(2)
                                  << qint64(4);
    QTest::newRow("lower raised: only the next port starts higher")
        << 2 << 2 << k4800 << k19200 << 1 << k9600 << k19200 << qint64(12) << qint64(10);
  }

  void totalFollowsTheBoxes() {
    QFETCH(int, ports);
    QFETCH(int, addresses);
    QFETCH(int, lower0);
    QFETCH(int, upper0);
    QFETCH(int, changeAt);
    QFETCH(int, lower1);
    QFETCH(int, upper1);
    QFETCH(qint64, firstTotal);
    QFETCH(qint64, rows);
    const auto box = [changeAt](int before, int after) {
      return [=](qint64 done) { return done >= changeAt && changeAt > 0 ? after : before; };
    };
    Walk walk{ports, addresses, box(lower0, lower1), box(upper0, upper1)};
    SearchProgress progress;
    QList<qint64> totals;
    QCOMPARE(walk.Run(progress, totals), rows);
    QCOMPARE(totals.first(), firstTotal);
    // From the change on, every total shown is the number of rows the sweep really makes.
    for (int i = std::max(changeAt, 1); i < totals.size(); ++i)
      QVERIFY2(totals[i] == rows, qPrintable(QStringLiteral("after row %1: %2").arg(i).arg(totals[i])));
    QCOMPARE(progress.Done(), rows);
    QCOMPARE(progress.Total(), rows);
  }

  // The estimate: requests left times the average time of a request at the current speed, from the
  // third request timed at that speed.
  void estimate_data() {
    QTest::addColumn<QList<int>>("speeds");     // speed of each row
    QTest::addColumn<QList<int>>("durations");  // its request's time, ms
    QTest::addColumn<qint64>("left");           // requests left after the last row
    QTest::addColumn<qint64>("leftMs");
    QTest::addColumn<QString>("text");
    QTest::newRow("two requests: no estimate")
        << QList<int>{k9600, k9600} << QList<int>{500, 500} << qint64(10) << qint64(-1) << "2/12";
    QTest::newRow("three requests") << QList<int>{k9600, k9600, k9600} << QList<int>{400, 500, 600}
                                    << qint64(360) << qint64(180000) << "3/363 3 мин";
    QTest::newRow("a new speed starts again")
        << QList<int>{k9600, k9600, k9600, k19200, k19200} << QList<int>{500, 500, 500, 100, 100}
        << qint64(100) << qint64(-1) << "5/105";
    QTest::newRow("the current speed's average only")
        << QList<int>{k9600, k9600, k9600, k19200, k19200, k19200}
        << QList<int>{9000, 9000, 9000, 100, 200, 300} << qint64(30) << qint64(6000) << "6/36 6 с";
    QTest::newRow("back at a speed timed before (next port)")
        << QList<int>{k9600, k9600, k9600, k19200, k9600} << QList<int>{1000, 1000, 1000, 50, 3000}
        << qint64(3) << qint64(4500) << "5/8 5 с";
    QTest::newRow("hours") << QList<int>{k300, k300, k300} << QList<int>{1500, 1500, 1500} << qint64(4937)
                           << qint64(7405500) << "3/4940 2 ч 3 м";
    QTest::newRow("nothing left") << QList<int>{k9600, k9600, k9600} << QList<int>{500, 500, 500} << qint64(0)
                                  << qint64(0) << "3/3 0 с";
  }

  void estimate() {
    QFETCH(QList<int>, speeds);
    QFETCH(QList<int>, durations);
    QFETCH(qint64, left);
    QFETCH(qint64, leftMs);
    QFETCH(QString, text);
    SearchProgress progress;
    qint64 now = 1000;
    progress.Start(now, left + speeds.size());
    for (int i = 0; i < speeds.size(); ++i) {
      progress.RequestSent(now);
      // Time between a result and the next request (opening the channel) is not a request's time.
      now += durations[i];
      progress.RowDone(now, speeds[i], false, left + speeds.size() - i - 1);
      now += 5000;
    }
    QCOMPARE(progress.LeftMs(), leftMs);
    QCOMPARE(progress.Text(), text);
  }

  void durations_data() {
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("shortText");
    QTest::addColumn<QString>("longText");
    QTest::newRow("zero") << qint64(0) << "0 с"
                          << "0:00:00";
    QTest::newRow("rounded seconds") << qint64(44600) << "45 с"
                                     << "0:00:45";
    QTest::newRow("a minute") << qint64(59600) << "1 мин"
                              << "0:01:00";
    QTest::newRow("minutes") << qint64(185000) << "3 мин"
                             << "0:03:05";
    QTest::newRow("just below an hour") << qint64(3570000) << "1 ч"
                                        << "0:59:30";
    QTest::newRow("hour and minutes") << qint64(3909000) << "1 ч 5 м"
                                      << "1:05:09";
    QTest::newRow("a day") << qint64(90000000) << "25 ч"
                           << "25:00:00";
  }

  void durations() {
    QFETCH(qint64, ms);
    QFETCH(QString, shortText);
    QFETCH(QString, longText);
    QCOMPARE(ShortDuration(ms), shortText);
    QCOMPARE(LongDuration(ms), longText);
  }

  // Empty before the first search, the count and estimate during one, the count and elapsed time
  // after it; the tooltip gives done, total, found, elapsed and left.
  void textsThroughASearch() {
    SearchProgress progress;
    QCOMPARE(progress.Text(), QString());
    QCOMPARE(progress.LongText(), QString());

    progress.Start(10000, 4940);
    QCOMPARE(progress.Text(), QStringLiteral("0/4940"));
    QCOMPARE(progress.LongText(), QStringLiteral("Выполнено запросов: 0 из 4940\nНайдено приборов: 0\n"
                                                 "Прошло: 0:00:00\nОсталось: пока неизвестно"));
    qint64 now = 10000;
    for (int i = 0; i < 123; ++i) {
      progress.RequestSent(now);
      now += 1000;
      progress.RowDone(now, k9600, i == 4 || i == 70, 4940 - i - 1);
    }
    QCOMPARE(progress.Text(), QStringLiteral("123/4940 1 ч 20 м"));
    QCOMPARE(progress.LongText(), QStringLiteral("Выполнено запросов: 123 из 4940\nНайдено приборов: 2\n"
                                                 "Прошло: 0:02:03\nОсталось: около 1:20:17"));
    progress.Finish(now + 400);
    QVERIFY(!progress.Running());
    QCOMPARE(progress.Text(), QStringLiteral("123 за 2 мин"));
    QCOMPARE(progress.LongText(),
             QStringLiteral("Выполнено запросов: 123 из 4940\nНайдено приборов: 2\nПрошло: 0:02:03"));
    // A late result after the end changes nothing.
    progress.RowDone(now + 9000, k9600, true, 0);
    QCOMPARE(progress.Done(), qint64(123));
    QCOMPARE(progress.Found(), qint64(2));

    // The next search starts from nothing.
    progress.Start(now + 10000, 3);
    QCOMPARE(progress.Text(), QStringLiteral("0/3"));
    QCOMPARE(progress.Found(), qint64(0));
    QCOMPARE(progress.LeftMs(), qint64(-1));
  }
};

QTEST_GUILESS_MAIN(TestSearchProgress)
#include "tst_searchprogress.moc"
