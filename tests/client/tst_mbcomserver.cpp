// The component against the real server program, started on first use from the registration.

#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <csignal>
#include <memory>

#include "ClassReg.h"
#include "MbsimProcess.h"
#include "QuornaSrvComp.h"
#include "TestEnv.h"
#include "Thrown.h"

using namespace QuornaSrv_TLB;
using platform::ole::EOleSysError;
using QuornaSrvComp::TMBComMaster;

class TestMBComServer : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TestEnv> env_;

 private Q_SLOTS:
  void initTestCase() {
    env_ = std::make_unique<TestEnv>();
    platform::classreg::Registration reg;
    reg.version = QStringLiteral("1.3");
    reg.localServer = TestEnv::program(QStringLiteral("quornasrv/quornasrv"));
    QVERIFY2(QFileInfo(reg.localServer).isExecutable(), qPrintable(reg.localServer));
    QString error;
    QVERIFY2(platform::classreg::WriteUser(CLASS_MBComMaster, reg, &error), qPrintable(error));
  }

  void startedOnFirstUse_data() {
    QTest::addColumn<int>("kind");
    QTest::newRow("running or new") << int(platform::ole::ckRunningOrNew);
    QTest::newRow("new instance") << int(platform::ole::ckNewInstance);
  }

  void startedOnFirstUse() {
    QFETCH(int, kind);
    TMBComMaster comp;
    comp.SetConnectKind(static_cast<platform::ole::TConnectKind>(kind));
    QList<bool> states;
    comp.SetOnChangeConnected([&](TMBComMaster &, bool c) { states.append(c); });
    comp.SetRetries(7);
    QCOMPARE(comp.Retries(), 7);
    comp.SetComPort(QStringLiteral("COM250"));
    QCOMPARE(comp.ComPort(), QStringLiteral("COM250"));
    // A value the server refuses comes back as an error with its status and the server's text; for a
    // write sent ahead of the request, from the next call.
    const auto e = ThrownBy<EOleSysError>([&] { comp.SetComSpeed(0); });
    QVERIFY2(e, "no error raised");
    QVERIFY(platform::ole::Failed(e->ErrorCode()));
    QVERIFY(!e->text().isEmpty());
    comp.SetRetries(0);
    const auto ahead = ThrownBy<EOleSysError>([&] { comp.GetDeviceName(0); });
    QVERIFY2(ahead, "no error raised");
    QCOMPARE(ahead->ErrorCode(), platform::ole::E_INVALIDARG);
    QVERIFY2(ahead->text().startsWith(QStringLiteral("Кол-во попыток")), qPrintable(ahead->text()));
    // The refused write changed nothing.
    QCOMPARE(comp.Retries(), 7);
    // No such port here: the channel stays closed and says so.
    comp.SetConnected(true);
    QTRY_COMPARE(states, QList<bool>{false});
    QCOMPARE(comp.Connected(), false);
  }

  // A channel that did not open, or was lost, tells why: the server's reason comes with the closed
  // state and stays on the component until the next notification.
  void channelFailureReason_data() {
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("how");
    // The whole text, or (when the text is the system's) what it must hold; <port> and <device> stand for
    // the simulator's.
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("whole");
    const QString noPort = QStringLiteral("<port>: нет такого порта (адаптер отключён или порт удалён)");
    QTest::newRow("simulator stopped") << "COM61"
                                       << "stop" << noPort << true;
    QTest::newRow("simulator killed, its link stale") << "COM62"
                                                      << "kill" << noPort << true;
    QTest::newRow("held by another server") << "COM63"
                                            << "hold"
                                            << "<device>" << false;
    QTest::newRow("lost while open") << "COM64"
                                     << "lose"
                                     << "<device>" << false;
  }
  void channelFailureReason() {
    QFETCH(QString, port);
    QFETCH(QString, how);
    QFETCH(QString, expected);
    QFETCH(bool, whole);
    MbsimProcess sim;
    QVERIFY2(sim.start({"--port", port, "--speed", "19200", "1:2b:name=Pump"}), qPrintable(sim.error()));
    QCOMPARE(sim.portName(), port);
    expected.replace(QStringLiteral("<port>"), port).replace(QStringLiteral("<device>"), sim.devicePath());
    const auto open = [&port](TMBComMaster &c, QList<bool> &states) {
      c.SetComPort(port);
      c.SetComSpeed(19200);
      c.SetParity(paNone);
      const qsizetype before = states.size();
      c.SetConnected(true);
      QTRY_COMPARE_WITH_TIMEOUT(states.size(), before + 1, 10000);
    };
    TMBComMaster comp;
    QList<bool> states;
    comp.SetOnChangeConnected([&](TMBComMaster &, bool c) { states.append(c); });
    // Another server process holds the port open.
    TMBComMaster holder;
    QList<bool> held;
    holder.SetOnChangeConnected([&](TMBComMaster &, bool c) { held.append(c); });
    if (how == u"stop") QVERIFY(sim.stop());
    if (how == u"kill") QVERIFY(sim.stop(SIGKILL));
    if (how == u"hold") {
      holder.SetConnectKind(platform::ole::ckNewInstance);
      open(holder, held);
      QCOMPARE(held, QList<bool>{true});
    }
    open(comp, states);
    if (how == u"lose") {
      QCOMPARE(states, QList<bool>{true});
      QVERIFY(comp.ChannelFailure().isEmpty());
      QVERIFY(sim.stop());
      QTRY_COMPARE_WITH_TIMEOUT(states.size(), 2, 15000);
    }
    QCOMPARE(states.last(), false);
    if (whole)
      QCOMPARE(comp.ChannelFailure(), expected);
    else
      QVERIFY2(comp.ChannelFailure().contains(expected), qPrintable(comp.ChannelFailure()));
    if (how == u"hold") {
      // Once the other server lets go, the port opens and the reason is gone.
      holder.SetConnected(false);
      QTRY_COMPARE_WITH_TIMEOUT(held, (QList<bool>{true, false}), 10000);
      open(comp, states);
      QCOMPARE(states.last(), true);
      QVERIFY(comp.ChannelFailure().isEmpty());
    }
  }

  // A server that let an idle client go has closed the link while this client's event loop did not run:
  // the next call is not failed on the dead link but reaches a new server, without a word to the handlers.
  void idleLinkReplacedAtTheNextCall() {
    // The servers of the tests before have left their socket once their last client went.
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(platform::ole::LocalServerSocketPath()), 10000);
    QProcess first;
    first.start(TestEnv::program(QStringLiteral("quornasrv/quornasrv")),
                {QStringLiteral("--embedding"), QStringLiteral("--idle-timeout"), QStringLiteral("1")});
    QVERIFY(first.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(platform::ole::LocalServerSocketPath()), 10000);
    TMBComMaster comp;
    int notices = 0;
    comp.SetOnChangeConnected([&](TMBComMaster &, bool) { ++notices; });
    comp.SetOnExchange([&](TMBComMaster &, std::int32_t, std::int32_t, std::int32_t, const QVariant &,
                           std::uint32_t) { ++notices; });
    comp.SetComPort(QStringLiteral("COM77"));
    QCOMPARE(comp.ComPort(), QStringLiteral("COM77"));
    // Waited for without the event loop: idle for a second, the client is let go, and the server, with no
    // client left, leaves.
    QVERIFY(first.waitForFinished(15000));
    QCOMPARE(first.exitCode(), 0);
    // A new server's object, with its own settings.
    QString port;
    const auto e = ThrownBy<EOleSysError>([&] { port = comp.ComPort(); });
    QVERIFY2(!e, e ? qPrintable(e->text()) : "");
    QCOMPARE(port, QStringLiteral("COM1"));
    QVERIFY(!comp.LinkLostState());
    QVERIFY(comp.HasLiveInterface());
    QCoreApplication::processEvents();
    QCOMPARE(notices, 0);
  }
};

QTEST_GUILESS_MAIN(TestMBComServer)
#include "tst_mbcomserver.moc"
