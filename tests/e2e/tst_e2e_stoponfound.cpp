// Stop on found with real programs: only a device that gave its name ends the search, not one that
// answered with an exception.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QtTest>
#include <memory>

#include "DataModuleUnit.h"
#include "MainFormUnit.h"
#include "MbsimProcess.h"
#include "TestEnv.h"
#include "TestWindow.h"

class TestE2EStopOnFound : public QObject {
  Q_OBJECT

  std::unique_ptr<TestEnv> env_;

 private Q_SLOTS:
  void initTestCase() {
    env_ = std::make_unique<TestEnv>();
    QApplication::setQuitOnLastWindowClosed(false);
    const QString registered = TestEnv::registerServer();
    QVERIFY2(registered.isEmpty(), qPrintable(registered));
  }

  // Address 1 answers exception 6 (busy), address 2 its name, address 3 is never asked.
  void exceptionDoesNotStop() {
    MbsimProcess sim;
    QVERIFY2(sim.start({"--port", "COM54", "--speed", "19200", "1:2b:exception=6", "2:2b:name=Pump B"}),
             qPrintable(sim.error()));
    TestWindow window;
    TMainForm &form = window.form();
    TMainDM &dm = window.dm();
    const platform::RecordingMessageSink &messages = window.messages;
    form.show();
    // Panel 1 just before each channel notification.
    QStringList before;
    const auto original = dm.MBComMaster->OnChangeConnected();
    dm.MBComMaster->OnChangeConnected([&](QuornaSrvComp::TMBComMaster &sender, bool connected) {
      before << form.MainSBPanel(1)->text();
      original(sender, connected);
    });
    QCOMPARE(window.SelectPorts({54}), 1);
    window.Setup(QStringLiteral("1-3"), 19200, 19200);
    window.SetOneAttempt(100);
    form.StopOnFoundCB->setChecked(true);

    form.BtnSearch->click();
    QTRY_VERIFY_WITH_TIMEOUT(!form.Searching(), 30000);
    QCOMPARE(window.Rows(),
             (QStringList{QStringLiteral("1|19200|Прибор занят (6)"), QStringLiteral("2|19200|Pump B")}));
    // The open, then the close after the found device, which came while panel 1 read the end text.
    QTRY_COMPARE_WITH_TIMEOUT(before.size(), 2, 10000);
    QCOMPARE(before.last(), QStringLiteral("Поиск завершен"));
    QCOMPARE(form.MainSBPanel(1)->text(), QStringLiteral("Канал связи закрыт..."));
    QVERIFY2(messages.messages.isEmpty(), qPrintable(messages.messages.join('\n')));
    QVERIFY2(messages.errors.isEmpty(), qPrintable(messages.errors.join('\n')));
    QVERIFY(sim.stop());
  }
};

QTEST_MAIN(TestE2EStopOnFound)
#include "tst_e2e_stoponfound.moc"
