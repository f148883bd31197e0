// The window's search through ser2net's RFC 2217 accepter: the gateway is a port of the list like any
// virtual one, its tooltip names it, and a sweep of speeds finds the device at its own speed only.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QPushButton>
#include <QtTest>
#include <memory>

#include "Gateways.h"
#include "MainFormUnit.h"
#include "MbsimProcess.h"
#include "PortList.h"
#include "Ser2netProcess.h"
#include "TestEnv.h"
#include "TestWindow.h"

class TestGatewayWindow : public QObject {
  Q_OBJECT
  std::unique_ptr<TestEnv> env_;

 private Q_SLOTS:
  void initTestCase() {
    env_ = std::make_unique<TestEnv>();
    const QString registered = TestEnv::registerServer();
    QVERIFY2(registered.isEmpty(), qPrintable(registered));
  }

  void searchThroughRfc2217() {
    SER2NET_REQUIRED();
    MbsimProcess sim;
    QVERIFY2(sim.start({"--port", "COM70", "--speed", "19200", "2:2b:name=Acme Pump X 2.01"}),
             qPrintable(sim.error()));
    Ser2netProcess gateway;
    Ser2netProcess::Options o;
    o.device = sim.devicePath();
    QVERIFY2(gateway.start(o), qPrintable(gateway.error()));
    const QString path = platform::serialcomm::GatewayFile();
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[COM31]\nAddress=" + gateway.address().toUtf8() + "\n");
    file.close();

    TestWindow window;  // reads the ports at creation
    TMainForm &form = window.form();
    form.show();
    QListWidgetItem *port = nullptr;
    for (int i = 0; i < form.lbPorts->count(); ++i)
      if (form.lbPorts->item(i)->data(kPortNumberRole).toInt() == 31) port = form.lbPorts->item(i);
    QVERIFY(port);
    QCOMPARE(port->text(), QStringLiteral("COM31 - VCP"));
    const QString tip = port->toolTip();
    QVERIFY2(tip.contains(QStringLiteral("RFC 2217")) && tip.contains(gateway.address()), qPrintable(tip));
    QCOMPARE(window.SelectPorts({31}), 1);
    window.Setup(QStringLiteral("1-3"), 9600, 38400);
    window.SetOneAttempt(100);

    form.BtnSearch->click();
    QVERIFY2(window.messages.messages.isEmpty(), qPrintable(window.messages.messages.join('\n')));
    QTRY_VERIFY_WITH_TIMEOUT(!form.Searching(), 60000);
    QVERIFY2(window.messages.errors.isEmpty(), qPrintable(window.messages.errors.join('\n')));
    QStringList found;
    int rows = 0;
    for (const QString &row : window.Rows()) {
      if (row.startsWith('|')) continue;  // the gap between ports
      ++rows;
      if (!row.endsWith(QStringLiteral("|Прибор не отвечает"))) found << row;
    }
    QCOMPARE(rows, 9);  // three addresses at each of three speeds: no speed was skipped
    QCOMPARE(found, QStringList{"2|19200|Acme Pump X 2.01"});
  }
};

QTEST_MAIN(TestGatewayWindow)
#include "tst_gateway_window.moc"
