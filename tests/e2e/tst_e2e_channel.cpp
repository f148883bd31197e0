// A search whose channel does not open, with real programs: the server (quornasrv) says why, and the
// window shows it as panel 1's tooltip, the panel's text and everything else as after any closed channel.

#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest>
#include <csignal>
#include <memory>

#include "DataModuleUnit.h"
#include "MainFormUnit.h"
#include "MbsimProcess.h"
#include "OleServer.h"
#include "PortList.h"
#include "QuornaSrvComp.h"
#include "TestEnv.h"
#include "TestWindow.h"

namespace {

const QString kClosed = QStringLiteral("Канал связи закрыт...");

}  // namespace

class TestE2EChannel : public QObject {
  Q_OBJECT

  std::unique_ptr<TestEnv> env_;

  // Selects the port alone and asks address 1 at 19200.
  static void Prepare(TestWindow &window, int port) {
    QCOMPARE(window.SelectPorts({port}), 1);
    window.Setup(QStringLiteral("1"), 19200, 19200);
    window.SetOneAttempt(100);
  }

 private Q_SLOTS:
  void initTestCase() {
    env_ = std::make_unique<TestEnv>();
    QApplication::setQuitOnLastWindowClosed(false);
    const QString registered = TestEnv::registerServer();
    QVERIFY2(registered.isEmpty(), qPrintable(registered));
  }

  // First, while no server runs: the window starts one as it opens and holds it, without a click; the
  // first search then finds the device on it, with no box and the panel as always.
  void serverStartsWithTheWindow() {
    QVERIFY(!QFileInfo::exists(platform::ole::LocalServerSocketPath()));
    MbsimProcess sim;
    QVERIFY2(sim.start({"--port", "COM54", "--speed", "19200", "1:2b:name=Pump B"}), qPrintable(sim.error()));
    TestWindow window;
    TMainForm &form = window.form();
    TMainDM &dm = window.dm();
    const platform::RecordingMessageSink &messages = window.messages;
    form.show();
    QTRY_VERIFY_WITH_TIMEOUT(dm.MBComMaster->HasLiveInterface(), 10000);
    QVERIFY(QFileInfo::exists(platform::ole::LocalServerSocketPath()));
    QCOMPARE(form.MainSBPanel(1)->text(), kClosed);
    Prepare(window, 54);
    form.BtnSearch->click();
    QTRY_VERIFY_WITH_TIMEOUT(!form.Searching(), 30000);
    QCOMPARE(form.DevLV->topLevelItemCount(), 1);
    QCOMPARE(form.DevLV->topLevelItem(0)->text(2), QStringLiteral("Pump B"));
    QVERIFY2(messages.messages.isEmpty(), qPrintable(messages.messages.join('\n')));
    QVERIFY2(messages.errors.isEmpty(), qPrintable(messages.errors.join('\n')));
  }

  void openFailureShowsWhy_data() {
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("how");
    // The whole tooltip, or (when the reason is the system's text) its lead-in and the device it names.
    QTest::addColumn<QString>("tooltip");
    QTest::addColumn<bool>("whole");
    QTest::newRow("simulator stopped")
        << 51 << "stop"
        << "Порт не открыт: COM51: нет такого порта (адаптер отключён или порт удалён)" << true;
    QTest::newRow("simulator killed, its link stale")
        << 52 << "kill"
        << "Порт не открыт: COM52: нет такого порта (адаптер отключён или порт удалён)" << true;
    QTest::newRow("held by another server") << 53 << "hold"
                                            << "Порт не открыт: " << false;
  }

  // The port was in the list when the window opened; then it went, or another program took it. The
  // search gives no row and no box; panel 1 reads closed and its tooltip says why. Once the port is back,
  // the next search finds the device and the tooltip is gone.
  void openFailureShowsWhy() {
    QFETCH(int, port);
    QFETCH(QString, how);
    QFETCH(QString, tooltip);
    QFETCH(bool, whole);
    const QString name = QStringLiteral("COM%1").arg(port);
    const QStringList simArgs{"--port", name, "--speed", "19200", "1:2b:name=Pump A"};
    MbsimProcess sim;
    QVERIFY2(sim.start(simArgs), qPrintable(sim.error()));
    QCOMPARE(sim.portName(), name);

    TestWindow window;
    TMainForm &form = window.form();
    const platform::RecordingMessageSink &messages = window.messages;
    form.show();
    Prepare(window, port);

    // Another server process holds the port open.
    QuornaSrvComp::TMBComMaster holder;
    QList<bool> held;
    holder.SetOnChangeConnected([&](QuornaSrvComp::TMBComMaster &, bool c) { held << c; });
    if (how == u"hold") {
      holder.SetConnectKind(platform::ole::ckNewInstance);
      holder.SetComPort(name);
      holder.SetComSpeed(19200);
      holder.SetParity(QuornaSrv_TLB::paNone);
      holder.SetConnected(true);
      QTRY_COMPARE_WITH_TIMEOUT(held, QList<bool>{true}, 10000);
    } else {
      QVERIFY(sim.stop(how == u"kill" ? SIGKILL : SIGTERM));
    }

    QLabel *panel = form.MainSBPanel(1);
    form.BtnSearch->click();
    // The search ends where it began: the channel's notification came within the click.
    QVERIFY(!form.Searching());
    QVERIFY(form.BtnSearch->isEnabled());
    QCOMPARE(panel->text(), kClosed);
    if (whole) {
      QCOMPARE(panel->toolTip(), tooltip);
    } else {
      QVERIFY2(panel->toolTip().startsWith(tooltip), qPrintable(panel->toolTip()));
      QVERIFY2(panel->toolTip().contains(sim.devicePath()), qPrintable(panel->toolTip()));
    }
    QCOMPARE(form.DevLV->topLevelItemCount(), 0);
    QVERIFY2(messages.messages.isEmpty(), qPrintable(messages.messages.join('\n')));
    QVERIFY2(messages.errors.isEmpty(), qPrintable(messages.errors.join('\n')));

    if (how == u"hold") {
      holder.SetConnected(false);
      QTRY_COMPARE_WITH_TIMEOUT(held, (QList<bool>{true, false}), 10000);
    } else {
      QVERIFY2(sim.start(simArgs), qPrintable(sim.error()));
    }
    form.BtnSearch->click();
    QTRY_VERIFY_WITH_TIMEOUT(!form.Searching(), 30000);
    QCOMPARE(form.DevLV->topLevelItemCount(), 1);
    QCOMPARE(form.DevLV->topLevelItem(0)->text(2), QStringLiteral("Pump A"));
    QTRY_COMPARE_WITH_TIMEOUT(panel->text(), kClosed, 10000);
    QCOMPARE(panel->toolTip(), QString());
    QVERIFY(messages.messages.isEmpty() && messages.errors.isEmpty());
    QVERIFY(sim.stop());
  }
};

QTEST_MAIN(TestE2EChannel)
#include "tst_e2e_channel.moc"
