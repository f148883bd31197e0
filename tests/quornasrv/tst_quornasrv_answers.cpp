// The engine's word on each answer, against the real server and simulator: an answer that came is taken
// however late the server's loop looks at it, a device's late answer is never another address's, and a
// port that cannot be opened says why.

#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>
#include <QtTest>

#include <sys/types.h>
#include <unistd.h>
#include <csignal>

#include "MbsimProcess.h"
#include "OleServer.h"
#include "QuornaSrv_TLB.h"
#include "ServerFixture.h"
#include "TestEnv.h"

using namespace QuornaSrv_TLB;

namespace {
constexpr int kStallRounds = 30;
constexpr int kStallMs = 300;

std::unique_ptr<RecordingClient> Client(const QString &port, int answerDelayMs) {
  auto c = std::make_unique<RecordingClient>();
  c->comp.SetConnectKind(platform::ole::ckRunningInstance);
  c->comp.Connect();
  if (!c->open(port, 19200)) return nullptr;
  c->comp.SetRetries(1);
  c->comp.SetAnswerDelay(answerDelayMs);
  return c;
}

bool Listening() {
  return QFileInfo::exists(platform::ole::LocalServerSocketPath());
}
}  // namespace

class TestAnswers : public QObject {
  Q_OBJECT
  TestEnv env_;
  Program server_;

  void resumeServer() {
    if (server_.process.state() != QProcess::NotRunning) ::kill(pid_t(server_.process.processId()), SIGCONT);
  }

 private Q_SLOTS:
  void initTestCase() {
    QVERIFY(server_.start(QStringLiteral("quornasrv/quornasrv"), {"--verbose"}));
    QTRY_VERIFY_WITH_TIMEOUT(Listening(), 10000);
  }

  void cleanup() {
    resumeServer();
    if (QTest::currentTestFailed()) qInfo().noquote() << "quornasrv said:\n" << server_.out.right(6000);
  }

  void cleanupTestCase() {
    resumeServer();
    server_.stop();
  }

  // The device answers in 20 ms; the server is stopped while the request is out and goes on 300 ms
  // later, past the answer time of 100 ms, with the whole answer waiting in its driver.
  void stalledServerTakesTheAnswer() {
    MbsimProcess sim;
    QVERIFY2(
        sim.start({"--port", "COM41", "--speed", "19200", "--verbose", "1:2b:name=Prompt Dev 1.0:delay=20"}),
        qPrintable(sim.error()));
    auto c = Client(sim.portName(), 100);
    QVERIFY(c);
    const auto pid = pid_t(server_.process.processId());
    const int rounds = qEnvironmentVariableIntValue("LINTARO_STALL_ROUNDS") > 0
                           ? qEnvironmentVariableIntValue("LINTARO_STALL_ROUNDS")
                           : kStallRounds;
    // The server's own clock tells whether a stop fell between its request and the answer's arrival.
    const QRegularExpression sent(QStringLiteral(R"((\S+ \S+) quorna\.frames: COM41 -> 01 2B 0E)"));
    const QRegularExpression came(QStringLiteral(
        R"((\S+ \S+) quorna\.frames: COM41 <- (\((not awaited|late answer of address 1), dropped\) )?01 2B 0E)"));
    const auto stamp = [](const QRegularExpressionMatch &m) {
      return QDateTime::fromString(m.captured(1), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    };
    int spanned = 0;
    QStringList wrong;
    for (int round = 0; round < rounds; ++round) {
      const qsizetype from = server_.out.size();
      const qsizetype before = c->exchanges.size();
      c->comp.SetDeviceAddres(1);
      // The request is on the line once the call is back: the server writes it before it replies.
      c->comp.GetDeviceName(round);
      QCOMPARE(::kill(pid, SIGSTOP), 0);
      bool resumed = false;
      QTimer::singleShot(kStallMs, Qt::PreciseTimer, &c->recorded, [&] {
        ::kill(pid, SIGCONT);
        resumed = true;
        c->recorded.notify();
      });
      QVERIFY(c->recorded.waitUntil([&] { return resumed && c->exchanges.size() > before; }, 15000));
      const Exchange e = c->exchanges.last();
      QCOMPARE(e.qid, round);
      if (e.result != mrOk || e.value.toString() != QStringLiteral("Prompt Dev 1.0"))
        wrong << QStringLiteral("round %1: result %2").arg(round).arg(e.result);
      QVERIFY(server_.waitFor("COM41 address 1: result"));
      QTRY_VERIFY_WITH_TIMEOUT(came.match(QString::fromUtf8(server_.out.mid(from))).hasMatch(), 5000);
      const QString log = QString::fromUtf8(server_.out.mid(from));
      const QRegularExpressionMatch out = sent.match(log), in = came.match(log);
      QVERIFY2(out.hasMatch(), qPrintable(log));
      if (stamp(out).msecsTo(stamp(in)) >= kStallMs - 50) ++spanned;
    }
    qInfo("%d of %d stops fell between the request and its answer; %lld wrong", spanned, rounds,
          static_cast<long long>(wrong.size()));
    QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("%1 of %2 wrong: %3")
                                             .arg(wrong.size())
                                             .arg(rounds)
                                             .arg(wrong.join(QStringLiteral(", ")))));
    // Enough stops must have held an answer in the driver, or nothing was tested.
    QVERIFY2(spanned >= rounds / 3, qPrintable(QStringLiteral("only %1 stops held an answer").arg(spanned)));
    c.reset();
    QVERIFY(sim.stop());
  }

  void lateDeviceInSweeps_data() {
    QTest::addColumn<int>("lateMs");
    QTest::addColumn<int>("answerDelayMs");
    QTest::addColumn<int>("sweeps");
    QTest::newRow("late 400 ms, answer time 100 ms") << 400 << 100 << 2;
    QTest::newRow("late 900 ms, answer time 100 ms") << 900 << 100 << 2;
    QTest::newRow("late 2000 ms, answer time 100 ms") << 2000 << 100 << 3;
    QTest::newRow("late 700 ms, answer time 300 ms") << 700 << 300 << 2;
    QTest::newRow("late 2000 ms, answer time 500 ms") << 2000 << 500 << 2;
  }

  // A device at 12 answers after its time, during the requests to the addresses after it, sweep after
  // sweep: every silent address reads "no answer", never "answer from another address".
  void lateDeviceInSweeps() {
    QFETCH(int, lateMs);
    QFETCH(int, answerDelayMs);
    QFETCH(int, sweeps);
    static int nextPort = 42;
    const QString port = QStringLiteral("COM%1").arg(nextPort++);
    MbsimProcess sim;
    QVERIFY2(sim.start({"--port", port, "--speed", "19200",
                        QStringLiteral("12:2b:name=Late Dev 1.0:late=%1").arg(lateMs)}),
             qPrintable(sim.error()));
    auto c = Client(sim.portName(), answerDelayMs);
    QVERIFY(c);
    const qsizetype from = server_.out.size();
    const QList<int> addresses{9, 10, 11, 12, 13, 14, 15, 16, 30, 31};
    QStringList wrong;
    for (int sweep = 0; sweep < sweeps; ++sweep) {
      for (const int address : addresses) {
        const Exchange e = c->name(address, 0, 15000);
        QCOMPARE(e.addr, address);
        // The late device's own request may meet its answer to the sweep before: that is its own.
        const bool fine = e.result == mrNoAnswer || (address == 12 && e.result == mrOk);
        if (!fine)
          wrong << QStringLiteral("sweep %1, address %2: result %3").arg(sweep).arg(address).arg(e.result);
      }
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral("; "))));
    // The late answers came on this line during the sweeps, or nothing was tested. One that comes between
    // two requests (the client's turn) is logged as dropped, and counts the same.
    const QRegularExpression lateAnswer(port + QStringLiteral(" <- (\\([^)]*\\) )?0C 2B 0E"));
    QTRY_VERIFY_WITH_TIMEOUT(lateAnswer.match(QString::fromUtf8(server_.out.mid(from))).hasMatch(), 10000);
    c.reset();
    QVERIFY(sim.stop());
  }

  // The lock folders of the serial port library are read-only (a server in a private mount namespace):
  // the log names that, not "No error". Last: it replaces the server.
  void unwritableLockFolder() {
    if (geteuid() != 0) QSKIP("needs root for a private mount namespace");
    MbsimProcess sim;
    QVERIFY2(sim.start({"--port", "COM49", "--speed", "19200", "1:2b:name=Locked Dev 1.0"}),
             qPrintable(sim.error()));
    server_.stop();
    QTRY_VERIFY_WITH_TIMEOUT(!Listening(), 10000);
    // The test's own folders stay writable (the server's socket and the port links live there).
    const QString script = QStringLiteral(
        "set -e; mount --bind \"$1\" \"$1\"; mount --rbind /tmp /tmp; mount -o remount,bind,ro /tmp;"
        " for d in /var/lock /run/lock /var/tmp /etc/locks /var/spool/locks /var/spool/uucp; do"
        " if [ -d \"$d\" ]; then mount --bind \"$d\" \"$d\"; mount -o remount,bind,ro \"$d\"; fi; done;"
        " echo NAMESPACE-READY; shift; exec \"$@\"");
    Program locked;
    locked.process.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&locked.process, &QProcess::readyReadStandardOutput, &locked.changes, [&] {
      locked.out += locked.process.readAllStandardOutput();
      locked.changes.notify();
    });
    QObject::connect(&locked.process, &QProcess::finished, &locked.changes, &Changes::notify);
    locked.process.start(QStringLiteral("unshare"),
                         {"-m", "sh", "-c", script, "sh", env_.root(),
                          TestEnv::program(QStringLiteral("quornasrv/quornasrv")), "--verbose"});
    QVERIFY(locked.process.waitForStarted(10000));
    if (!locked.waitFor("NAMESPACE-READY", 10000))
      QSKIP(qPrintable(QStringLiteral("no private mount namespace here: ") + QString::fromUtf8(locked.out)));
    QTRY_VERIFY2_WITH_TIMEOUT(Listening(), locked.out.constData(), 10000);
    {
      auto c = std::make_unique<RecordingClient>();
      c->comp.SetConnectKind(platform::ole::ckRunningInstance);
      c->comp.Connect();
      QVERIFY(!c->open(sim.portName(), 19200));
    }
    QVERIFY2(locked.waitFor("cannot open"), locked.out.constData());
    const QString log = QString::fromUtf8(locked.out);
    QVERIFY2(log.contains(QStringLiteral("no lock folder is writable")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("/run/lock")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("Read-only file system")), qPrintable(log));
    QVERIFY2(!log.contains(QStringLiteral("No error")), qPrintable(log));
    locked.stop();
    QVERIFY(sim.stop());
  }
};

QTEST_GUILESS_MAIN(TestAnswers)
#include "tst_quornasrv_answers.moc"
