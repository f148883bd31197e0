// The gateway the other gateway tests stand on: ser2net in front of the simulator's pseudo-terminal, as
// a raw client sees it. It passes the answer only at the simulator's speed, and a second client is
// turned away with text.

#include <Crc.h>
#include <MbsimProcess.h>
#include <Ser2netProcess.h>
#include <TestEnv.h>

#include <QTcpSocket>
#include <QtTest>

#include <memory>

namespace {

// Report Server ID to address 1.
const QByteArray kRequest = modbus::WithCrc(QByteArray("\x01\x11", 2));

}  // namespace

class TestSer2net : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() { env_ = std::make_unique<TestEnv>(); }
  void cleanup() { env_.reset(); }

  void rawAnswersAtTheSimulatorsSpeedOnly_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("answers");
    QTest::newRow("its speed") << "9600n81" << true;
    QTest::newRow("another speed") << "19200n81" << false;
  }
  void rawAnswersAtTheSimulatorsSpeedOnly() {
    SER2NET_REQUIRED();
    QFETCH(QString, line);
    QFETCH(bool, answers);
    MbsimProcess sim;
    QVERIFY2(sim.start({"--port", "COM40", "--speed", "9600", "1:11:name=Pump A"}), qPrintable(sim.error()));
    Ser2netProcess gateway;
    Ser2netProcess::Options o;
    o.device = sim.devicePath();
    o.rfc2217 = false;
    o.line = line;
    QVERIFY2(gateway.start(o), qPrintable(gateway.error()));
    QVERIFY(gateway.address().startsWith("tcp://127.0.0.1:"));

    QTcpSocket client;
    client.connectToHost(QStringLiteral("127.0.0.1"), gateway.port());
    QVERIFY2(client.waitForConnected(5000), qPrintable(client.errorString()));
    QByteArray answer;
    // The device answers once ser2net has opened its line, which it does for the client: ask until an
    // answer comes, within a deadline.
    QDeadlineTimer deadline(answers ? 5000 : 1500);
    while (!deadline.hasExpired() && !answer.contains("Pump A")) {
      client.write(kRequest);
      client.waitForBytesWritten(1000);
      while (client.waitForReadyRead(300)) answer += client.readAll();
    }
    QCOMPARE(answer.contains("Pump A"), answers);
    if (answers) QVERIFY(answer.startsWith(QByteArray("\x01\x11", 2)));
    QVERIFY(gateway.stop());
    QVERIFY(sim.stop());
  }

  void secondClientIsTurnedAway() {
    SER2NET_REQUIRED();
    MbsimProcess sim;
    QVERIFY2(sim.start({"--port", "COM41", "--speed", "9600", "1:11:name=Pump A"}), qPrintable(sim.error()));
    Ser2netProcess gateway;
    Ser2netProcess::Options o;
    o.device = sim.devicePath();
    QVERIFY2(gateway.start(o), qPrintable(gateway.error()));
    QTcpSocket first, second;
    first.connectToHost(QStringLiteral("127.0.0.1"), gateway.port());
    QVERIFY(first.waitForConnected(5000));
    QVERIFY(first.waitForReadyRead(5000));  // the telnet options: the port is the first client's now
    second.connectToHost(QStringLiteral("127.0.0.1"), gateway.port());
    QVERIFY(second.waitForConnected(5000));
    QByteArray said;
    QTRY_VERIFY_WITH_TIMEOUT((said += second.readAll()).contains("Port already in use"), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(second.state(), QAbstractSocket::UnconnectedState, 5000);
    QCOMPARE(first.state(), QAbstractSocket::ConnectedState);
    QVERIFY(gateway.stop());
  }

 private:
  std::unique_ptr<TestEnv> env_;
};

QTEST_GUILESS_MAIN(TestSer2net)
#include "tst_ser2net.moc"
