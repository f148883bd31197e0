// The search of the window through a server for other machines: the computer name field leads to the
// listening quornasrv on the loopback; a name that does not answer shows the remote message.

#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTreeWidget>
#include <QtTest>

#include "MainFormUnit.h"
#include "MbsimProcess.h"
#include "ServerFixture.h"
#include "TestEnv.h"
#include "TestWindow.h"

namespace {

const QString kPort = QStringLiteral("COM41");
constexpr int kPortNumber = 41;
const QString kNoRemote = QStringLiteral("Не могу связаться с сервером ModBus на удаленном компьютере: ");

int Run(const QStringList &args) {
  QProcess p;
  p.start(TestEnv::program(QStringLiteral("quornasrv/quornasrv")), args);
  if (!p.waitForFinished(10000)) return -1;
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

}  // namespace

class TestRemoteSearch : public QObject {
  Q_OBJECT
  TestEnv env_;
  MbsimProcess sim_;
  Program server_;
  quint16 port_ = 0;

  // One search of address 2 at 19200 on the simulated line, with that computer name.
  void search(TestWindow &window, const QString &machine) {
    QCOMPARE(window.SelectPorts({kPortNumber}), 1);
    window.Setup(QStringLiteral("2"), 19200, 19200);
    window.form().MachineNameE->setText(machine);
    window.form().BtnSearch->click();
  }

 private Q_SLOTS:
  void initTestCase() {
    QCOMPARE(Run({QStringLiteral("--new-key")}), 0);
    QVERIFY2(sim_.start({"--port", kPort, "--speed", "19200", "2:11:name=Meter 7"}),
             qPrintable(sim_.error()));
    QCOMPARE(sim_.portName(), kPort);
    // On a socket of its own: the tool can reach it only over the network.
    QVERIFY(server_.start(
        QStringLiteral("quornasrv/quornasrv"),
        {"--listen", "127.0.0.1:0", "--socket", env_.root() + QStringLiteral("/elsewhere.sock")}));
    QVERIFY2(server_.waitFor("for other machines"), server_.out.constData());
    const auto m = QRegularExpression(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+) "))
                       .match(QString::fromUtf8(server_.out));
    QVERIFY2(m.hasMatch(), server_.out.constData());
    port_ = quint16(m.captured(1).toUInt());
    // The name alone then finds the port in the registration.
    QCOMPARE(Run({QStringLiteral("--register"), QStringLiteral("--port"), QString::number(port_)}), 0);
  }

  void cleanupTestCase() {
    server_.stop();
    sim_.stop();
  }

  void findsTheDeviceOnTheOtherMachine() {
    TestWindow window;
    TMainForm &form = window.form();
    const platform::RecordingMessageSink &messages = window.messages;
    form.show();
    search(window, QStringLiteral("127.0.0.1"));
    QVERIFY2(messages.messages.isEmpty(), qPrintable(messages.messages.join('\n') + '\n' + server_.out));
    QTRY_VERIFY_WITH_TIMEOUT(!form.Searching(), 60000);
    QVERIFY2(messages.errors.isEmpty(), qPrintable(messages.errors.join('\n')));
    window.EndModule();
    QVERIFY(form.DevLV->topLevelItemCount() >= 1);
    const QTreeWidgetItem *row = form.DevLV->topLevelItem(0);
    QVERIFY2(row->text(0).startsWith(QLatin1Char('2')), qPrintable(row->text(0)));
    QCOMPARE(row->text(1), QStringLiteral("19200"));
    QCOMPARE(row->text(2), QStringLiteral("Meter 7"));
  }

  void machineThatDoesNotAnswerShowsTheRemoteMessage() {
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const QString machine = QStringLiteral("127.0.0.1:%1").arg(closed.serverPort());
    closed.close();
    TestWindow window;
    TMainForm &form = window.form();
    const platform::RecordingMessageSink &messages = window.messages;
    form.show();
    search(window, machine);
    QTRY_VERIFY_WITH_TIMEOUT(!form.Searching(), 15000);
    QCOMPARE(messages.messages, QStringList{kNoRemote + machine});
    QCOMPARE(form.DevLV->topLevelItemCount(), 0);
  }
};

QTEST_MAIN(TestRemoteSearch)
#include "tst_remote_search.moc"
