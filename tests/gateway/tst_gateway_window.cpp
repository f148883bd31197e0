// The window's search through ser2net's RFC 2217 accepter: the gateway is a port of the list like any
// virtual one, its tooltip names it, and a sweep of speeds finds the device at its own speed only.

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest>
#include <memory>

#include "DataModuleUnit.h"
#include "Gateways.h"
#include "MainFormUnit.h"
#include "MbsimProcess.h"
#include "PortList.h"
#include "Ser2netProcess.h"
#include "TestEnv.h"

namespace {

// Speed list indexes.
constexpr int k9600 = 5, k38400 = 7;

}  // namespace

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

    platform::RecordingMessageSink messages;
    TMainForm form(messages);  // reads the ports at creation
    TMainDM dm(form);
    form.SetMainDM(dm);
    form.show();
    QListWidgetItem *port = nullptr;
    for (int i = 0; i < form.lbPorts->count(); ++i) {
      QListWidgetItem *item = form.lbPorts->item(i);
      item->setSelected(false);
      if (item->data(kPortNumberRole).toInt() == 31) port = item;
    }
    QVERIFY(port);
    QCOMPARE(port->text(), QStringLiteral("COM31 - VCP"));
    const QString tip = port->toolTip();
    QVERIFY2(tip.contains(QStringLiteral("RFC 2217")) && tip.contains(gateway.address()), qPrintable(tip));
    port->setSelected(true);
    form.AddrE->setText(QStringLiteral("1-3"));
    form.MinComSpeedCB->setCurrentIndex(k9600);
    form.MaxComSpeedCB->setCurrentIndex(k38400);
    form.RetriesUD->SetPosition(1);
    form.DelayUD->SetPosition(100);
    form.MachineNameE->clear();

    form.BtnSearch->click();
    QVERIFY2(messages.messages.isEmpty(), qPrintable(messages.messages.join('\n')));
    QTRY_VERIFY_WITH_TIMEOUT(!form.Searching(), 60000);
    QVERIFY2(messages.errors.isEmpty(), qPrintable(messages.errors.join('\n')));
    QStringList found;
    int rows = 0;
    for (int i = 0; i < form.DevLV->topLevelItemCount(); ++i) {
      const QTreeWidgetItem *r = form.DevLV->topLevelItem(i);
      if (r->text(0).isEmpty()) continue;
      ++rows;
      if (r->text(2) != QStringLiteral("Прибор не отвечает"))
        found << r->text(0) + '|' + r->text(1) + '|' + r->text(2);
    }
    QCOMPARE(rows, 9);  // three addresses at each of three speeds: no speed was skipped
    QCOMPARE(found, QStringList{"2|19200|Acme Pump X 2.01"});
  }
};

QTEST_MAIN(TestGatewayWindow)
#include "tst_gateway_window.moc"
