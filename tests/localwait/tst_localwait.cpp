// The platform's one local wait: how it ends, which end counts, and steps that wait inside it.

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <functional>

#include "LocalWait.h"

using platform::LocalWait;

class Ping : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void fired(int value);
};

class TestLocalWait : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // An end that came before exec() is not lost: exec() returns at once and runs no events.
  void endBeforeExecReturnsAtOnce() {
    LocalWait wait(5000);
    bool ran = false;
    QObject context;
    QTimer::singleShot(0, &context, [&] { ran = true; });
    wait.finish(4);
    QVERIFY(wait.finished());
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(wait.exec(), 4);
    QVERIFY(clock.elapsed() < 1000);
    QVERIFY(!ran);
  }

  void deadlineEndsIt() {
    LocalWait wait(50);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(wait.exec(), LocalWait::kDeadline);
    QVERIFY2(clock.elapsed() >= 40, qPrintable(QString::number(clock.elapsed())));
  }

  void signalEndsIt_data() {
    QTest::addColumn<int>("code");
    QTest::newRow("done") << int(LocalWait::kDone);
    QTest::newRow("own code") << 7;
  }
  void signalEndsIt() {
    QFETCH(int, code);
    Ping ping;
    LocalWait wait(5000);
    wait.finishOn(&ping, &Ping::fired, code);
    QTimer::singleShot(10, &ping, [&] { Q_EMIT ping.fired(1); });
    QCOMPARE(wait.exec(), code);
  }

  // The first end counts: a later one does not change the code.
  void firstEndCounts() {
    LocalWait wait(30);
    QTimer::singleShot(0, [&] {
      wait.finish(2);
      wait.finish(3);
    });
    QCOMPARE(wait.exec(), 2);
    QCOMPARE(wait.exec(), 2);
  }

  // Ended from inside a nested wait, the outer one returns when the inner one is over, with its own code.
  void endInsideNestedWait() {
    LocalWait outer(5000);
    int innerCode = -2;
    bool innerOver = false;
    QTimer::singleShot(0, [&] {
      LocalWait inner(5000);
      QTimer::singleShot(0, [&] { outer.finish(1); });
      QTimer::singleShot(20, [&] { inner.finish(5); });
      innerCode = inner.exec();
      innerOver = true;
    });
    QCOMPARE(outer.exec(), 1);
    QVERIFY(innerOver);
    QCOMPARE(innerCode, 5);
  }

  void execInsideItsOwnLoopReturns() {
    LocalWait wait(5000);
    int inside = -2;
    QTimer::singleShot(0, [&] {
      inside = wait.exec();
      wait.finish(6);
    });
    QCOMPARE(wait.exec(), 6);
    QCOMPARE(inside, int(LocalWait::kDone));
  }

  // A step asked for again while it waits inside runs once more afterwards, never inside itself.
  void guardedStepRunsAgainNotNested() {
    LocalWait wait(5000);
    int runs = 0;
    int depth = 0;
    int deepest = 0;
    std::function<void()> step;
    step = [&] {
      ++runs;
      deepest = std::max(deepest, ++depth);
      if (runs == 1) {
        // Its own short wait, during which the event asks for the step again (twice: one more run).
        LocalWait inner(5000);
        QTimer::singleShot(0, [&] {
          wait.guarded(step);
          wait.guarded(step);
          inner.finish();
        });
        inner.exec();
      }
      --depth;
    };
    wait.guarded(step);
    QCOMPARE(runs, 2);
    QCOMPARE(deepest, 1);
    // Over: the next ask runs it at once.
    wait.guarded(step);
    QCOMPARE(runs, 3);
  }
};

QTEST_GUILESS_MAIN(TestLocalWait)
#include "tst_localwait.moc"
