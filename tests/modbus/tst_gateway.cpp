/*
 * Tests Master against a TCP gateway on the loopback address, both as a raw byte stream and with
 * RFC 2217 port control over telnet. A connection test typically fills a Script, builds a
 * ScriptedGateway from it and opens a Master on that gateway's port with settings from
 * SettingsFor. It then checks the error text, the outcome returned by Ask, or what the gateway
 * recorded. Gateways and masters are locals, so no connection outlives its test. The last test
 * needs no socket: it feeds TelnetParser directly.
 */
#include "Crc.h"
#include "Frames.h"
#include "MbMaster.h"
#include "Rfc2217LineDevice.h"
#include "ScriptedGateway.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

using namespace modbus;
using platform::serialcomm::Gateway;

namespace {

constexpr int kDeadlineMs = 5000;

QByteArray F(const char *hex) {
  return WithCrc(QByteArray::fromHex(hex));
}

// Only the PDU, without address and CRC: start() takes the address separately, and RequestFrame
// builds the whole frame for comparison.
const QByteArray kRead2 = ReadHoldingRegistersRequest(0, 2).pdu;

// The defaults, 9600 baud and one stop bit, are the settings a raw gateway is accepted at; tests
// that need a mismatch pass other values.
LineSettings SettingsFor(Gateway::Kind kind, quint16 port, std::int32_t baud = 9600, int stopBits = 1) {
  Gateway g;
  g.kind = kind;
  g.host = QStringLiteral("127.0.0.1");
  g.port = port;
  LineSettings s;
  s.gateway = g;
  s.devicePath = g.address();
  s.baud = baud;
  s.stopBits = stopBits;
  return s;
}

// A device that answers every request of address 1 and 255 with two registers.
QByteArray Registers(const QByteArray &request) {
  // The cast matters: where char is signed, at(0) yields -1 for this byte and would never equal
  // the int 0xFF.
  if (request.at(0) == char(0xFF)) return F("FF0304FFFF00FF");
  return F("01030400010002");
}

// Runs one transaction with a single attempt, so a lost answer is not hidden by a retry. Result -1
// means start() gave no id, -2 that finished() did not come within kDeadlineMs. The spy is
// connected before start() so that it cannot miss the signal.
Outcome Ask(Master &m, std::uint8_t address, int timeoutMs = 1000) {
  QSignalSpy spy(&m, &Master::finished);
  if (m.start({address, kRead2, timeoutMs, 1}) == 0) return {-1, {}};
  if (!spy.wait(kDeadlineMs)) return {-2, {}};
  return spy.at(0).at(1).value<Outcome>();
}

}  // namespace

class GatewayTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // QSignalSpy stores signal arguments as QVariant, so Outcome must be a registered type before
  // the first spy is made.
  void initTestCase() { qRegisterMetaType<Outcome>(); }
  void answersFramedFromTheStream_data();
  void answersFramedFromTheStream();
  void iacEscapedBothWays();
  void lineSetBeforeEachOpen_data();
  void lineSetBeforeEachOpen();
  void otherValueAcknowledged();
  void optionRefused();
  void busyGateway_data();
  void busyGateway();
  void gatewayDown_data();
  void gatewayDown();
  void rawGatewayAtOtherSettings_data();
  void rawGatewayAtOtherSettings();
  void closeFreesTheGateway();
  void telnetParserSurvivesAnySplit();
};

void GatewayTest::answersFramedFromTheStream_data() {
  QTest::addColumn<bool>("rfc2217");
  QTest::addColumn<int>("segment");
  QTest::addColumn<int>("gapMs");
  for (const bool rfc : {false, true}) {
    const char *k = rfc ? "rfc2217" : "raw";
    QTest::addRow("%s: one segment", k) << rfc << 0 << 0;
    QTest::addRow("%s: one byte per segment", k) << rfc << 1 << 0;
    // The answer is 9 bytes with its CRC, so before any escaping it comes as three pieces with two
    // gaps, about 80 ms in all and well within the 1000 ms Ask allows.
    QTest::addRow("%s: pieces 40 ms apart", k) << rfc << 3 << 40;
  }
}

void GatewayTest::answersFramedFromTheStream() {
  QFETCH(bool, rfc2217);
  QFETCH(int, segment);
  QFETCH(int, gapMs);
  ScriptedGateway::Script script;
  script.rfc2217 = rfc2217;
  script.device = Registers;
  script.segment = segment;
  script.gapMs = gapMs;
  ScriptedGateway gw(script);
  Master m;
  QString error;
  QVERIFY2(m.open(SettingsFor(rfc2217 ? Gateway::Kind::Rfc2217 : Gateway::Kind::RawTcp, gw.port()), &error),
           qPrintable(error));
  // Two in a row: the second answer is not mixed with the first one's pieces.
  for (int i = 0; i < 2; ++i) {
    const Outcome out = Ask(m, 1);
    QCOMPARE(out.result, int(kOk));
    QCOMPARE(out.pdu, QByteArray::fromHex("030400010002"));
  }
  // Ask makes one attempt per call, so two calls must show up as exactly two requests.
  QCOMPARE(gw.requests().size(), 2);
}

// Telnet doubles a data byte 0xFF. Address 255 puts one at the head of the request, and the answer
// FF 03 04 FF FF 00 FF holds four before its CRC. An escape missed in either direction changes the
// frame's bytes or length.
void GatewayTest::iacEscapedBothWays() {
  ScriptedGateway::Script script;
  script.rfc2217 = true;
  script.device = Registers;
  ScriptedGateway gw(script);
  Master m;
  QString error;
  QVERIFY2(m.open(SettingsFor(Gateway::Kind::Rfc2217, gw.port()), &error), qPrintable(error));
  const Outcome out = Ask(m, 255);
  QCOMPARE(out.result, int(kOk));
  QCOMPARE(out.pdu, QByteArray::fromHex("0304FFFF00FF"));
  QCOMPARE(gw.requests(), QList<QByteArray>{RequestFrame(255, kRead2)});
}

void GatewayTest::lineSetBeforeEachOpen_data() {
  QTest::addColumn<int>("baud");
  QTest::addColumn<int>("stopBits");
  QTest::newRow("19200, one stop bit") << 19200 << 1;
  QTest::newRow("9600, two stop bits") << 9600 << 2;
}

void GatewayTest::lineSetBeforeEachOpen() {
  QFETCH(int, baud);
  QFETCH(int, stopBits);
  ScriptedGateway::Script script;
  script.rfc2217 = true;
  ScriptedGateway gw(script);
  Master m;
  QString error;
  QVERIFY2(m.open(SettingsFor(Gateway::Kind::Rfc2217, gw.port(), baud, stopBits), &error), qPrintable(error));
  // The speed travels as four bytes, high byte first: 19200 is 4b00 in hex, padded to 00004b00,
  // which gives 00 00 4B 00. Without the padding fromHex would return only two bytes.
  const QByteArray speed = QByteArray::fromHex(QByteArray::number(baud, 16).rightJustified(8, '0'));
  // Speed, data size 8, no parity, stop size, in that order; then the controls, not awaited.
  const QList<QPair<int, QByteArray>> expected{
      {1, speed}, {2, QByteArray(1, 8)}, {3, QByteArray(1, 1)}, {4, QByteArray(1, char(stopBits))}};
  QTRY_VERIFY_WITH_TIMEOUT(gw.comPortCommands().size() >= 4, kDeadlineMs);
  // The control commands may or may not have arrived by now, so only the first four are compared.
  QCOMPARE(gw.comPortCommands().mid(0, 4), expected);
}

// A gateway that acknowledges another speed than the one asked is still opened; the difference is
// only logged as a warning.
void GatewayTest::otherValueAcknowledged() {
  ScriptedGateway::Script script;
  script.rfc2217 = true;
  script.ackBaud = 19200;
  ScriptedGateway gw(script);
  Master m;
  QString error;
  const QRegularExpression said(QStringLiteral("скорость 19200 бод вместо 9600"));
  QTest::ignoreMessage(QtWarningMsg, said);  // and fails when it is not logged
  QVERIFY2(m.open(SettingsFor(Gateway::Kind::Rfc2217, gw.port(), 9600), &error), qPrintable(error));
}

// Without the COM port option the line settings cannot be sent, so the opening fails and the
// master stays closed.
void GatewayTest::optionRefused() {
  ScriptedGateway::Script script;
  script.rfc2217 = true;
  script.refuseComPort = true;
  ScriptedGateway gw(script);
  Master m;
  QString error;
  QVERIFY(!m.open(SettingsFor(Gateway::Kind::Rfc2217, gw.port()), &error));
  QVERIFY2(error.contains(QStringLiteral("шлюз не принимает настройку порта")), qPrintable(error));
  QVERIFY(!m.isOpen());
}

void GatewayTest::busyGateway_data() {
  QTest::addColumn<QByteArray>("greeting");
  QTest::newRow("text") << QByteArray("Port already in use\r\n");
  // IAC WILL 3 and IAC DO 44 come first: text after a normal start of negotiation must still be
  // recognised as the gateway's refusal.
  QTest::newRow("text after telnet commands")
      << (QByteArray("\xFF\xFB\x03\xFF\xFD\x2C", 6) + "Port already in use\r\n");
}

void GatewayTest::busyGateway() {
  QFETCH(QByteArray, greeting);
  ScriptedGateway::Script script;
  script.rfc2217 = true;
  script.greeting = greeting;
  ScriptedGateway gw(script);
  Master m;
  QString error;
  QVERIFY(!m.open(SettingsFor(Gateway::Kind::Rfc2217, gw.port()), &error));
  QVERIFY2(error.contains(QStringLiteral("порт шлюза занят")), qPrintable(error));
  // The gateway's own words are quoted in the error beside the general reason.
  QVERIFY2(error.contains(QStringLiteral("Port already in use")), qPrintable(error));
}

void GatewayTest::gatewayDown_data() {
  QTest::addColumn<bool>("listening");  // a gateway that takes the connection and never speaks
  QTest::addColumn<QString>("reason");
  QTest::newRow("nothing listens") << false << QStringLiteral("шлюз недоступен");
  QTest::newRow("a gateway that never speaks") << true << QStringLiteral("шлюз не ответил");
}

void GatewayTest::gatewayDown() {
  QFETCH(bool, listening);
  QFETCH(QString, reason);
  quint16 port = 0;
  std::unique_ptr<ScriptedGateway> gw;
  if (listening) {
    ScriptedGateway::Script script;
    script.mute = true;
    gw = std::make_unique<ScriptedGateway>(script);
    port = gw->port();
  } else {
    // Port 0 lets the system pick a free port; the probe's destructor closes it at the end of this
    // block, so the connection is refused.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    port = probe.serverPort();
  }  // closed: nothing listens there now
  Master m;
  QString error;
  QElapsedTimer t;
  t.start();
  QVERIFY(!m.open(SettingsFor(Gateway::Kind::Rfc2217, port), &error));
  // The limit covers the mute gateway too: the connection succeeds there, and only the opening
  // time limit ends the wait.
  QVERIFY2(t.elapsed() < kGatewayOpenMs + 1000, qPrintable(QString::number(t.elapsed())));
  QVERIFY2(error.contains(reason), qPrintable(error));
}

void GatewayTest::rawGatewayAtOtherSettings_data() {
  QTest::addColumn<int>("baud");
  QTest::addColumn<int>("stopBits");
  QTest::addColumn<QString>("asked");
  QTest::newRow("speed") << 19200 << 1 << QStringLiteral("запрошено 19200 бод, 8N1");
  QTest::newRow("stop bits") << 9600 << 2 << QStringLiteral("запрошено 9600 бод, 8N2");
}

// A raw stream has no way to carry line settings, so a request for others than the gateway's is
// refused with both sets named.
void GatewayTest::rawGatewayAtOtherSettings() {
  QFETCH(int, baud);
  QFETCH(int, stopBits);
  QFETCH(QString, asked);
  ScriptedGateway::Script script;
  script.device = Registers;
  ScriptedGateway gw(script);
  Master m;
  QString error;
  QVERIFY(!m.open(SettingsFor(Gateway::Kind::RawTcp, gw.port(), baud, stopBits), &error));
  QVERIFY2(error.contains(QStringLiteral("шлюз работает на 9600 бод, 8N1; ") + asked), qPrintable(error));
  QCOMPARE(gw.connections(), 0);  // refused before connecting
  // The refusal leaves the master usable: the same object opens at matching settings and gets an
  // answer.
  QVERIFY2(m.open(SettingsFor(Gateway::Kind::RawTcp, gw.port()), &error), qPrintable(error));
  QCOMPARE(Ask(m, 1).result, int(kOk));
}

void GatewayTest::closeFreesTheGateway() {
  ScriptedGateway::Script script;
  script.rfc2217 = true;
  ScriptedGateway gw(script);
  Master m;
  QString error;
  QVERIFY2(m.open(SettingsFor(Gateway::Kind::Rfc2217, gw.port()), &error), qPrintable(error));
  QTRY_COMPARE_WITH_TIMEOUT(gw.openSessions(), 1, kDeadlineMs);
  m.close();
  // The end of the session is seen only as events are handled, hence the retrying comparison.
  QTRY_COMPARE_WITH_TIMEOUT(gw.openSessions(), 0, kDeadlineMs);
}

// Data and commands come out the same however the stream is cut, and random bytes never break it.
void GatewayTest::telnetParserSurvivesAnySplit() {
  using namespace telnet;
  // In order: 01, an escaped FF, 02, DO COM-PORT, a subnegotiation closed by IAC SE, 03, IAC NOP,
  // 04. The NOP yields neither data nor a command. The explicit lengths keep the zero bytes, at
  // which a plain C string would end.
  const QByteArray stream = QByteArray("\x01\xFF\xFF\x02", 4) + QByteArray("\xFF\xFD\x2C", 3) +
                            QByteArray("\xFF\xFA\x2C\x65\x00\x00\xFF\xFF\xFF\xF0", 10) +
                            QByteArray("\x03\xFF", 2) + QByteArray("\xF1\x04", 2);
  const QByteArray data("\x01\xFF\x02\x03\x04", 5);
  // The stream is 21 bytes, so 22 cuts are tried, including an empty first or second part. A cut
  // between the two bytes of FF FF passes only if the parser remembers the first one.
  for (int cut = 0; cut <= stream.size(); ++cut) {
    TelnetParser p;
    QByteArray got = p.feed(stream.left(cut));
    got += p.feed(stream.mid(cut));
    QCOMPARE(got, data);
    const auto commands = p.takeCommands();
    QCOMPARE(int(commands.size()), 2);
    QCOMPARE(commands[0].verb, kDo);
    QCOMPARE(commands[0].option, kComPort);
    QCOMPARE(commands[1].verb, kSb);
    // The option byte 2C is kept apart from the data, and the doubled FF inside is one byte again.
    QCOMPARE(commands[1].data, QByteArray("\x65\x00\x00\xFF", 4));
  }
  TelnetParser p;
  // The fixed seed repeats the same noise on every run. One parser takes all the chunks, so each
  // starts in whatever state the last one left.
  QRandomGenerator rng(2217);
  for (int i = 0; i < 2000; ++i) {
    QByteArray noise(int(rng.bounded(1, 200)), '\0');
    for (char &c : noise) c = static_cast<char>(rng.bounded(256));
    const QByteArray out = p.feed(noise);
    // Parsing only removes bytes; a pair FF FF split between chunks still gives a single byte.
    QVERIFY(out.size() <= noise.size());
  }
  QCOMPARE(TelnetEscape(QByteArray("\x01\xFF\x02", 3)), QByteArray("\x01\xFF\xFF\x02", 4));
}

QTEST_GUILESS_MAIN(GatewayTest)
#include "tst_gateway.moc"
