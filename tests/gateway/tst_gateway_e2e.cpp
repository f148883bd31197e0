// Gateway ports end to end: the real server reaches the simulator through ser2net, by the name the
// gateways file gives, raw TCP and RFC 2217.

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

#include "DeviceName.h"
#include "Gateways.h"
#include "MbcResults.h"
#include "MbsimProcess.h"
#include "OleServer.h"
#include "QuornaSrv_TLB.h"
#include "Ser2netProcess.h"
#include "ServerFixture.h"
#include "TestEnv.h"
#include "Thrown.h"

using namespace QuornaSrv_TLB;

namespace {

const QString kGatewayPort = QStringLiteral("COM30");

void WriteGateways(const QByteArray &text) {
  const QString path = platform::serialcomm::GatewayFile();
  QVERIFY(QDir().mkpath(QFileInfo(path).path()));
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  QCOMPARE(f.write(text), text.size());
}

// COM30 is the gateway at that address.
void NameGateway(const QString &address, const QString &settings = QString()) {
  QByteArray text = "[" + kGatewayPort.toUtf8() + "]\nAddress=" + address.toUtf8() + "\n";
  if (!settings.isEmpty()) text += "Settings=" + settings.toUtf8() + "\n";
  WriteGateways(text);
}

// A simulator's line behind ser2net, named COM30 in the gateways file (a raw gateway with its fixed
// line, which the options give as ser2net's "9600n81").
struct GatewayLine {
  MbsimProcess sim;
  Ser2netProcess gateway;
  // Empty, or what did not start.
  QString start(const QStringList &simArgs, Ser2netProcess::Options o = {}) {
    if (!sim.start(simArgs)) return sim.error();
    o.device = sim.devicePath();
    if (!gateway.start(o)) return gateway.error();
    NameGateway(gateway.address(), o.rfc2217 ? QString() : QStringLiteral("9600 8N1"));
    return {};
  }
};

QString RowText(const Exchange &e) {
  return e.result == 0 ? CutDeviceName(ExchangeValueText(e.value)) : MbcResToStr(int(e.result));
}

// A search's client: one attempt, a short answer delay (the sweeps below ask many empty addresses).
std::unique_ptr<RecordingClient> SearchClient() {
  auto c = std::make_unique<RecordingClient>();
  c->comp.SetConnectKind(platform::ole::ckRunningInstance);
  c->comp.Connect();
  c->comp.SetRetries(1);
  c->comp.SetAnswerDelay(150);
  return c;
}

}  // namespace

class TestGatewayE2e : public QObject {
  Q_OBJECT
  TestEnv env_;
  Program server_;

 private Q_SLOTS:
  void initTestCase() {
    QVERIFY(server_.start(QStringLiteral("quornasrv/quornasrv"), {"--verbose"}));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(platform::ole::LocalServerSocketPath()), 10000);
  }
  void cleanup() {
    if (QTest::currentTestFailed()) qInfo().noquote() << "quornasrv said:\n" << server_.out.right(6000);
  }
  void cleanupTestCase() { server_.stop(); }

  // The server connects only to gateways its own file names: an address sent as the port is no port,
  // and nothing connects to it.
  void addressFromClientIsNeverConnected_data() {
    QTest::addColumn<QString>("scheme");
    QTest::newRow("rfc2217") << "rfc2217";
    QTest::newRow("tcp") << "tcp";
  }
  void addressFromClientIsNeverConnected() {
    QFETCH(QString, scheme);
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    const QString address = QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(listener.serverPort());
    WriteGateways("");
    auto c = SearchClient();
    const auto refused = ThrownBy<platform::ole::EOleSysError>([&] { c->comp.SetComPort(address); });
    QVERIFY2(refused, "the server took an address as a port name");
    QVERIFY2(refused->text().contains(address), qPrintable(refused->text()));
    // Were the server to connect, the connection would be waiting by now.
    QVERIFY(!listener.waitForNewConnection(200));
  }

  // A line of the gateways file the server cannot read is a warning in its log, and the port is absent.
  void badLineIsLoggedByTheServer() {
    WriteGateways("[COM30]\nAddress=tcp://gw.local\n");
    auto c = SearchClient();
    QVERIFY(!c->open(kGatewayPort, 9600));
    QVERIFY2(c->comp.ChannelFailure().contains(QStringLiteral("нет такого порта")),
             qPrintable(c->comp.ChannelFailure()));
    QVERIFY2(server_.waitFor("ports.ini:2: [COM30] ignored: no port in \"tcp://gw.local\""),
             server_.out.right(2000).constData());
  }

  // Through RFC 2217 the server sets the gateway's speed at each open: a sweep of three speeds over
  // addresses 1 to 20 finds the device at its own speed and address only, with its name.
  void rfc2217SweepFindsTheSpeed() {
    SER2NET_REQUIRED();
    GatewayLine line;
    const QString failed = line.start({"--port", "COM60", "--speed", "19200", "7:2b:name=Acme Pump 1.0"});
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    auto c = SearchClient();
    QStringList found;
    for (int speed : {9600, 19200, 38400}) {
      QVERIFY2(c->open(kGatewayPort, speed), qPrintable(c->comp.ChannelFailure()));
      for (int address = 1; address <= 20; ++address) {
        const Exchange e = c->name(address, address, 10000);
        QCOMPARE(e.addr, address);
        if (e.result != mrNoAnswer)
          found << QStringLiteral("%1 %2 %3").arg(speed).arg(address).arg(RowText(e));
      }
    }
    QCOMPARE(found, QStringList{"19200 7 Acme Pump 1.0"});
  }

  // A raw gateway runs one line: at its speed the device is found; a channel at another speed does not
  // open, with the reason, so a sweep halts there instead of reading silence as "no devices".
  void rawGatewayAtItsFixedSpeed() {
    SER2NET_REQUIRED();
    GatewayLine line;
    Ser2netProcess::Options o;
    o.rfc2217 = false;
    const QString failed = line.start({"--port", "COM61", "--speed", "9600", "3:2b:name=Acme Meter 2.0"}, o);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    auto c = SearchClient();
    QVERIFY2(c->open(kGatewayPort, 9600), qPrintable(c->comp.ChannelFailure()));
    QCOMPARE(RowText(c->name(3)), QStringLiteral("Acme Meter 2.0"));
    QCOMPARE(int(c->name(4).result), int(mrNoAnswer));
    QVERIFY(!c->open(kGatewayPort, 19200));
    const QString why = c->comp.ChannelFailure();
    QVERIFY2(why.contains(QStringLiteral("9600")) && why.contains(QStringLiteral("19200")), qPrintable(why));
    // Back at its speed it opens again.
    QVERIFY2(c->open(kGatewayPort, 9600), qPrintable(c->comp.ChannelFailure()));
    QCOMPARE(RowText(c->name(3)), QStringLiteral("Acme Meter 2.0"));
  }

  // 0xFF is the telnet escape: an address of 255 and a name whose bytes hold 0xFF ("я" in
  // Windows-1251) pass both ways intact; and answers that come one byte per TCP segment are framed.
  void bytesThatNeedCare_data() {
    QTest::addColumn<bool>("rfc2217");
    QTest::addColumn<QString>("device");
    QTest::addColumn<int>("address");
    QTest::addColumn<QString>("name");
    QTest::newRow("0xFF, rfc2217") << true << "255:11:name=Счётчик я:cp1251" << 255 << "Счётчик я";
    QTest::newRow("0xFF, raw") << false << "255:11:name=Счётчик я:cp1251" << 255 << "Счётчик я";
    QTest::newRow("one byte per segment, rfc2217")
        << true << "5:2b:name=Slow Pump 1.0:slow=15" << 5 << "Slow Pump 1.0";
    QTest::newRow("one byte per segment, raw")
        << false << "5:2b:name=Slow Pump 1.0:slow=15" << 5 << "Slow Pump 1.0";
  }
  void bytesThatNeedCare() {
    SER2NET_REQUIRED();
    QFETCH(bool, rfc2217);
    QFETCH(QString, device);
    QFETCH(int, address);
    QFETCH(QString, name);
    GatewayLine line;
    Ser2netProcess::Options o;
    o.rfc2217 = rfc2217;
    o.smallSegments = true;
    const QString failed = line.start({"--port", "COM62", "--speed", "9600", device}, o);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    auto c = SearchClient();
    c->comp.SetAnswerDelay(500);
    c->comp.SetInterByte(50);
    // The line itself, directly: what the gateway must pass on unchanged.
    QVERIFY2(c->open(line.sim.portName(), 9600), qPrintable(c->comp.ChannelFailure()));
    QCOMPARE(RowText(c->name(address)), name);
    QVERIFY2(c->open(kGatewayPort, 9600), qPrintable(c->comp.ChannelFailure()));
    const Exchange e = c->name(address);
    QCOMPARE(e.addr, address);
    QCOMPARE(RowText(e), name);
  }

  // One client at a time: while another program holds the gateway, the channel does not open and says
  // that the gateway's port is taken, rather than reading its text as answer bytes.
  void gatewayHeldByAnotherClient() {
    SER2NET_REQUIRED();
    GatewayLine line;
    const QString failed = line.start({"--port", "COM63", "--speed", "9600", "1:2b:name=Acme Pump 1.0"});
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    QTcpSocket holder;
    holder.connectToHost(QStringLiteral("127.0.0.1"), line.gateway.port());
    QVERIFY(holder.waitForConnected(5000));
    QVERIFY(holder.waitForReadyRead(5000));  // its telnet options: the port is the holder's
    auto c = SearchClient();
    QVERIFY(!c->open(kGatewayPort, 9600));
    QVERIFY2(c->comp.ChannelFailure().contains(QStringLiteral("порт шлюза занят")),
             qPrintable(c->comp.ChannelFailure()));
    holder.disconnectFromHost();
    QTRY_VERIFY_WITH_TIMEOUT(c->open(kGatewayPort, 9600), 5000);
    QCOMPARE(RowText(c->name(1)), QStringLiteral("Acme Pump 1.0"));
  }

  // A gateway that is down (nothing listens) or does not speak (accepts and stays silent) fails the
  // open within 3 s, with a reason.
  void gatewayDown_data() {
    QTest::addColumn<bool>("listening");
    QTest::addColumn<bool>("rfc2217");
    QTest::newRow("refused, rfc2217") << false << true;
    QTest::newRow("refused, raw") << false << false;
    QTest::newRow("silent, rfc2217") << true << true;
  }
  void gatewayDown() {
    QFETCH(bool, listening);
    QFETCH(bool, rfc2217);
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    const quint16 port = silent.serverPort();
    if (!listening) silent.close();
    NameGateway(QStringLiteral("%1://127.0.0.1:%2").arg(rfc2217 ? "rfc2217" : "tcp").arg(port),
                rfc2217 ? QString() : QStringLiteral("9600 8N1"));
    auto c = SearchClient();
    QElapsedTimer t;
    t.start();
    QVERIFY(!c->open(kGatewayPort, 9600));
    // The 3 s the open may take, and room for a loaded machine; a wait without end is what this catches.
    QVERIFY2(t.elapsed() < 3000 + 1500, qPrintable(QString::number(t.elapsed())));
    QVERIFY2(!c->comp.ChannelFailure().isEmpty(), "no reason");
  }

  // Stop (the channel closed) ends the TCP session at once: the gateway takes a new client right away.
  void stopFreesTheGateway() {
    SER2NET_REQUIRED();
    GatewayLine line;
    const QString failed = line.start({"--port", "COM64", "--speed", "9600", "1:2b:name=Acme Pump 1.0"});
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    auto c = SearchClient();
    QVERIFY2(c->open(kGatewayPort, 9600), qPrintable(c->comp.ChannelFailure()));
    QCOMPARE(RowText(c->name(1)), QStringLiteral("Acme Pump 1.0"));
    const qsizetype before = c->changes.size();
    c->comp.SetConnected(false);
    QVERIFY(c->recorded.waitUntil([&] { return c->changes.size() > before; }, 5000));
    QCOMPARE(c->changes.last(), false);
    // A new client right after: it gets the telnet options, not "Port already in use".
    QTcpSocket next;
    next.connectToHost(QStringLiteral("127.0.0.1"), line.gateway.port());
    QVERIFY(next.waitForConnected(5000));
    QByteArray said;
    QTRY_VERIFY_WITH_TIMEOUT(!(said += next.readAll()).isEmpty(), 5000);
    QVERIFY2(!said.contains("in use"), said.constData());
    QVERIFY(said.startsWith('\xFF'));
  }
};

QTEST_GUILESS_MAIN(TestGatewayE2e)
#include "tst_gateway_e2e.moc"
