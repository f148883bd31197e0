// The gateways file: addresses, line settings, bad lines, and where gateways stand among the port links.

#include <Error.h>
#include <Gateways.h>
#include <Pty.h>
#include <SerialComm.h>
#include <TestEnv.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include <sys/stat.h>

#include <memory>

using namespace platform::serialcomm;

namespace {

// QVERIFY and QCOMPARE return from the function they stand in, so by default a failure here ends
// only this helper: it is recorded, and the calling test goes on. They also need a function that
// returns void.
void WriteFile(const QString &path, const QByteArray &text) {
  QVERIFY(QDir().mkpath(QFileInfo(path).path()));
  // The destructor flushes and closes the file on return, so the text is on disk before the caller
  // lets the gateways be read.
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  QCOMPARE(f.write(text), text.size());
}

// The result points into the vector passed in, so the caller must keep that vector alive and
// unchanged while using it. It is null when no entry has the name, and tests check it with QVERIFY
// before going through it.
const PortEntry *Find(const std::vector<PortEntry> &ports, const QString &name) {
  for (const PortEntry &p : ports)
    if (p.name == name) return &p;
  return nullptr;
}

}  // namespace

// The address, line and file tests give text straight to the parsers and touch no file. The later
// ones put something at GatewayFile() and look at the outcome through EnumeratePorts() and
// ResolvePort(), announcing each expected warning before the call that logs it.
class TestGateways : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Qt Test runs this before every test function and every data row, so no two rows share an
  // environment.
  void init() { env_ = std::make_unique<TestEnv>(); }
  // The old environment goes here, not in the next init(): make_unique builds the new object
  // before the assignment would destroy the old one, and the two would overlap.
  void cleanup() { env_.reset(); }

  // Where the README says: beside the folder of the port links.
  void fileBesideTheLinks() {
    QCOMPARE(GatewayFile(), env_->configHome() + QStringLiteral("/Quorna/ports.ini"));
    // path() drops the last component, so this compares the two parent folders: the file and the
    // link folder must be siblings.
    QCOMPARE(QFileInfo(GatewayFile()).path(), QFileInfo(UserLinkDir()).path());
  }

  // A row with an empty address expects a refusal, and then only the reason is checked; its host
  // and port are fillers. In accepted rows "why" is not looked at.
  void address_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("address");  // as it is written back; empty: refused
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("why");  // a part of the reason when refused
    QTest::newRow("rfc2217 name") << "rfc2217://gw.local:4001"
                                  << "rfc2217://gw.local:4001"
                                  << "gw.local" << 4001 << "";
    QTest::newRow("tcp IPv4") << "tcp://192.0.2.7:502"
                              << "tcp://192.0.2.7:502"
                              << "192.0.2.7" << 502 << "";
    // The brackets belong to the written address, not to the host: they are stripped from host and
    // put back by address().
    QTest::newRow("IPv6") << "tcp://[fe80::1]:502"
                          << "tcp://[fe80::1]:502"
                          << "fe80::1" << 502 << "";
    QTest::newRow("IPv6 with zone") << "rfc2217://[fe80::1%eth0]:4001"
                                    << "rfc2217://[fe80::1%eth0]:4001"
                                    << "fe80::1%eth0" << 4001 << "";
    QTest::newRow("IPv6 loopback") << "rfc2217://[::1]:1"
                                   << "rfc2217://[::1]:1"
                                   << "::1" << 1 << "";
    // The kind is matched without regard to case and written back in lower case. 65535 is also the
    // highest port allowed, as 1 in the row above is the lowest.
    QTest::newRow("kind in capitals") << "RFC2217://gw:65535"
                                      << "rfc2217://gw:65535"
                                      << "gw" << 65535 << "";
    QTest::newRow("unknown kind") << "http://gw:80"
                                  << ""
                                  << "" << 0 << "unknown kind";
    QTest::newRow("no kind") << "gw:4001"
                             << ""
                             << "" << 0 << "is not tcp://";
    QTest::newRow("no port") << "tcp://gw"
                             << ""
                             << "" << 0 << "no port";
    QTest::newRow("empty port") << "tcp://gw:"
                                << ""
                                << "" << 0 << "is not 1 to 65535";
    QTest::newRow("port 0") << "tcp://gw:0"
                            << ""
                            << "" << 0 << "is not 1 to 65535";
    QTest::newRow("port 65536") << "tcp://gw:65536"
                                << ""
                                << "" << 0 << "is not 1 to 65535";
    // As a number +502 would be in range, so the port text must be checked for its form as well as
    // its value.
    QTest::newRow("port with sign") << "tcp://gw:+502"
                                    << ""
                                    << "" << 0 << "is not 1 to 65535";
    // The value is 502, yet ten characters are refused: leading zeros do not make a long port
    // acceptable.
    QTest::newRow("long port") << "tcp://gw:0000000502"
                               << ""
                               << "" << 0 << "is not 1 to 65535";
    QTest::newRow("path after port") << "tcp://gw:502/x"
                                     << ""
                                     << "" << 0 << "is not 1 to 65535";
    // Without brackets the end of the host is ambiguous, because fe80::1:502 is itself a valid
    // IPv6 address. The parser must ask for brackets and not guess that 502 is the port.
    QTest::newRow("bare IPv6") << "tcp://fe80::1:502"
                               << ""
                               << "" << 0 << "goes in brackets";
    QTest::newRow("bad IPv6") << "tcp://[fe80::zz]:502"
                              << ""
                              << "" << 0 << "is not an IPv6 address";
    QTest::newRow("IPv4 in brackets") << "tcp://[192.0.2.7]:502"
                                      << ""
                                      << "" << 0 << "is not an IPv6";
    QTest::newRow("unclosed bracket") << "tcp://[fe80::1:502"
                                      << ""
                                      << "" << 0 << "without";
    QTest::newRow("nothing after bracket") << "tcp://[::1]"
                                           << ""
                                           << "" << 0 << "no \":port\"";
    // Digits and dots would pass as the labels of a host name, so an address with a part over 255
    // must not slip through as a name.
    QTest::newRow("bad IPv4") << "tcp://192.0.2.300:502"
                              << ""
                              << "" << 0 << "not a host name or IPv4";
    QTest::newRow("no host") << "tcp://:502"
                             << ""
                             << "" << 0 << "no host";
    QTest::newRow("user part") << "tcp://me@gw:502"
                               << ""
                               << "" << 0 << "not a host name";
    QTest::newRow("space in host") << "tcp://g w:502"
                                   << ""
                                   << "" << 0 << "not a host name";
    QTest::newRow("label with hyphen first") << "tcp://-gw:502"
                                             << ""
                                             << "" << 0 << "not a host name";
    QTest::newRow("empty label") << "tcp://gw..local:502"
                                 << ""
                                 << "" << 0 << "not a host name";
    // A DNS label holds at most 63 characters; this one has 64.
    QTest::newRow("label too long") << "tcp://" + QString(64, u'a') + ":502"
                                    << ""
                                    << "" << 0 << "not a host name";
  }
  void address() {
    QFETCH(QString, text);
    QFETCH(QString, address);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, why);
    QString reason;
    const std::optional<Gateway> g = ParseGatewayAddress(text, &reason);
    if (address.isEmpty()) {
      // The message is guarded because address() may not be called through an empty optional.
      QVERIFY2(!g, qPrintable(g ? g->address() : QString()));
      QVERIFY2(reason.contains(why), qPrintable(reason));
      return;
    }
    QVERIFY2(g, qPrintable(reason));
    QCOMPARE(g->address(), address);
    QCOMPARE(g->host, host);
    QCOMPARE(int(g->port), port);
    // The expected kind is taken from the text itself. Lower-casing covers the row in capitals,
    // and accepted rows start with either tcp or rfc2217.
    QCOMPARE(g->kind, text.toLower().startsWith("tcp") ? Gateway::Kind::RawTcp : Gateway::Kind::Rfc2217);
  }

  // The accepted form is a speed, white space, then a frame of 8 data bits, parity N, E or O and 1
  // or 2 stop bits. Writing it back puts the parity letter in upper case: 8e2 becomes 8E2.
  void line_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("line");  // as written back; empty: refused
    QTest::newRow("9600 8N1") << "9600 8N1"
                              << "9600 бод, 8N1";
    QTest::newRow("even, two stop bits") << "19200 8e2"
                                         << "19200 бод, 8E2";
    QTest::newRow("odd, spaces") << "  38400   8O1 "
                                 << "38400 бод, 8O1";
    QTest::newRow("7 data bits") << "9600 7E1"
                                 << "";
    QTest::newRow("three stop bits") << "9600 8N3"
                                     << "";
    QTest::newRow("mark parity") << "9600 8M1"
                                 << "";
    QTest::newRow("no frame") << "9600"
                              << "";
    QTest::newRow("no speed") << "8N1"
                              << "";
    QTest::newRow("speed 0") << "0 8N1"
                             << "";
    QTest::newRow("negative speed") << "-9600 8N1"
                                    << "";
    QTest::newRow("huge speed") << "99999999 8N1"
                                << "";
    QTest::newRow("extra") << "9600 8N1 x"
                           << "";
  }
  void line() {
    QFETCH(QString, text);
    QFETCH(QString, line);
    QString why;
    Gateway g;
    const bool ok = ParseGatewayLine(text, g, &why);
    // One comparison covers both outcomes: a refusal counts as empty text, so a wrong refusal, a
    // wrong acceptance and a wrong value all fail here. After a refusal g is not read.
    QCOMPARE(ok ? g.lineText() : QString(), line);
    if (!ok) QVERIFY(!why.isEmpty());
  }

  // Each case: the file's text, the gateways it gives ("COMn address [line]") and the lines warned of.
  void file_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("gateways");
    QTest::addColumn<QList<int>>("warnedLines");
    // Mixes a comment, a blank line, both kinds of line ending and a key in lower case, none of
    // which may cause a warning.
    QTest::newRow("two good ones") << QByteArray(
                                          "; gateways\n[COM20]\nAddress=rfc2217://gw.local:4001\n\n"
                                          "[COM21]\r\naddress = tcp://[fe80::1]:502\r\n"
                                          "Settings=9600 8N1\r\n")
                                   << QStringList{"COM20 rfc2217://gw.local:4001",
                                                  "COM21 tcp://[fe80::1]:502 9600 бод, 8N1"}
                                   << QList<int>{};
    QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF[COM1]\nAddress=rfc2217://gw:1\n")
                                     << QStringList{"COM1 rfc2217://gw:1"} << QList<int>{};
    QTest::newRow("raw without settings")
        << QByteArray("[COM3]\nAddress=tcp://gw:502\n[COM4]\nAddress=rfc2217://gw:4001\n")
        << QStringList{"COM4 rfc2217://gw:4001"} << QList<int>{1};
    QTest::newRow("bad address, next one kept")
        << QByteArray("[COM3]\nAddress=tcp://gw:99999\nSettings=9600 8N1\n[COM4]\nAddress=rfc2217://gw:1\n")
        << QStringList{"COM4 rfc2217://gw:1"} << QList<int>{2};
    QTest::newRow("bad settings") << QByteArray("[COM3]\nAddress=tcp://gw:502\nSettings=9600 7N1\n")
                                  << QStringList{} << QList<int>{3};
    // Settings that have no use are warned of, but the gateway stays.
    QTest::newRow("settings of rfc2217 unused")
        << QByteArray("[COM3]\nAddress=rfc2217://gw:1\nSettings=9600 8N1\n")
        << QStringList{"COM3 rfc2217://gw:1"} << QList<int>{3};
    QTest::newRow("no address") << QByteArray("[COM3]\nSettings=9600 8N1\n") << QStringList{}
                                << QList<int>{1};
    // 256 is out of range and COM05 has a leading zero. The Address lines under refused headers, 2
    // and 4, bring no warnings of their own.
    QTest::newRow("not a port name")
        << QByteArray("[COM256]\nAddress=rfc2217://gw:1\n[LPT1]\nAddress=rfc2217://gw:1\n[COM05]\n")
        << QStringList{} << QList<int>{1, 3, 5};
    QTest::newRow("name twice, first stays")
        << QByteArray("[COM7]\nAddress=rfc2217://a:1\n[COM7]\nAddress=rfc2217://b:1\n")
        << QStringList{"COM7 rfc2217://a:1"} << QList<int>{3};
    QTest::newRow("key twice, first stays")
        << QByteArray("[COM7]\nAddress=rfc2217://a:1\nAddress=rfc2217://b:1\n")
        << QStringList{"COM7 rfc2217://a:1"} << QList<int>{3};
    QTest::newRow("unknown key, entry kept") << QByteArray("[COM7]\nSpeed=9600\nAddress=rfc2217://a:1\n")
                                             << QStringList{"COM7 rfc2217://a:1"} << QList<int>{2};
    QTest::newRow("lines that are not keys")
        << QByteArray("Address=rfc2217://a:1\n[COM7\nAddress=rfc2217://a:1\n[COM8]\njunk\n=x\n")
        << QStringList{} << QList<int>{1, 2, 4, 5, 6};
    // The length is given because the first byte is zero, and the text would otherwise end there
    // as a C string. The four lines hold 4, 1, 1 and 2 bytes, plus three line feeds: 11.
    QTest::newRow("binary junk") << QByteArray("\x00\xFF\xFE[\n]\n=\n\x80\x81", 11) << QStringList{}
                                 << QList<int>{1, 2, 3, 4};
    QTest::newRow("empty") << QByteArray() << QStringList{} << QList<int>{};
  }
  void file() {
    QFETCH(QByteArray, text);
    QFETCH(QStringList, gateways);
    QFETCH(QList<int>, warnedLines);
    // The second argument is the name that warnings start with, which the pattern below relies on.
    const ParsedGateways parsed = ParseGateways(text, QStringLiteral("ports.ini"));
    QStringList got;
    for (const GatewayDefinition &d : parsed.gateways) {
      QString s = ComName(d.number) + u' ' + d.gateway.address();
      if (d.gateway.kind == Gateway::Kind::RawTcp) s += u' ' + d.gateway.lineText();
      got << s;
    }
    QCOMPARE(got, gateways);
    QList<int> lines;
    static const QRegularExpression kLine(QStringLiteral("^ports\\.ini:(\\d+): "));
    for (const QString &w : parsed.warnings) {
      const QRegularExpressionMatch m = kLine.match(w);
      QVERIFY2(m.hasMatch(), qPrintable(w));
      lines << m.captured(1).toInt();
    }
    // The order of warnings is left open: that [COM8] lacks an address, for instance, is known
    // only after its later lines were read. Repeats survive sorting, so two warnings for one line
    // would still fail.
    std::sort(lines.begin(), lines.end());
    QCOMPARE(lines, warnedLines);
  }

  // The map lists a gateway as a virtual port whose address is its device and whose description names
  // kind and address; the server resolves it by name, and a bad line is a warning, not an error.
  void mapAndResolve() {
    WriteFile(GatewayFile(),
              "[COM20]\nAddress=rfc2217://gw.local:4001\n"
              "[COM21]\nAddress=tcp://[fe80::1]:502\nSettings=19200 8E2\n"
              "[COM22]\nAddress=tcp://gw:502\n");
    // ignoreMessage covers a single message, and the test fails if that message never comes. It is
    // therefore called anew before each call that should log the warning.
    const auto expectWarning = [] {
      QTest::ignoreMessage(QtWarningMsg,
                           QRegularExpression(QStringLiteral("ports\\.ini:6: \\[COM22\\] ignored: ")));
    };
    expectWarning();
    // The pointers from Find() lead into this vector, and raw is still used after the later
    // ResolvePort() call.
    const std::vector<PortEntry> ports = EnumeratePorts();
    const PortEntry *rfc = Find(ports, "COM20");
    QVERIFY(rfc);
    QVERIFY(rfc->isVirtual);
    QVERIFY(rfc->gateway);
    QCOMPARE(rfc->gateway->kind, Gateway::Kind::Rfc2217);
    QCOMPARE(rfc->devicePath, QStringLiteral("rfc2217://gw.local:4001"));
    QCOMPARE(rfc->description, QStringLiteral("Шлюз RFC 2217 gw.local:4001"));
    const PortEntry *raw = Find(ports, "COM21");
    QVERIFY(raw);
    QVERIFY(raw->gateway);
    QCOMPARE(raw->gateway->kind, Gateway::Kind::RawTcp);
    QCOMPARE(raw->gateway->host, QStringLiteral("fe80::1"));
    QCOMPARE(int(raw->gateway->port), 502);
    QCOMPARE(raw->gateway->baud, 19200);
    QCOMPARE(raw->gateway->parity, 'E');
    QCOMPARE(raw->gateway->stopBits, 2);
    QCOMPARE(raw->description, QStringLiteral("Шлюз TCP [fe80::1]:502, 19200 бод, 8E2"));
    QVERIFY(!Find(ports, "COM22"));

    expectWarning();
    const auto resolved = ResolvePort("COM21");
    QVERIFY(resolved);
    QVERIFY(resolved->gateway);
    // Compares the whole gateway, so listing and resolving by name must agree on address and line
    // settings alike.
    QCOMPARE(*resolved->gateway, *raw->gateway);
    expectWarning();
    QVERIFY(!ResolvePort("COM22"));
    // An address is never a port name.
    QVERIFY(!ResolvePort("tcp://[fe80::1]:502"));
    QVERIFY(!ResolvePort("rfc2217://gw.local:4001"));
  }

  // Links and gateways are both the user's: a link of the same name keeps it, and the log says so.
  void userLinkKeepsItsName() {
    Pty pty;
    QVERIFY(QDir().mkpath(UserLinkDir()));
    // QFile::link takes the target first and the link's name second, and the folder must already
    // exist.
    QVERIFY(QFile::link(pty.path(), UserLinkDir() + "/COM20"));
    WriteFile(GatewayFile(), "[COM20]\nAddress=rfc2217://gw.local:4001\n[COM21]\nAddress=rfc2217://gw:1\n");
    const QRegularExpression warning(QStringLiteral("\\[COM20\\] ignored: the link .*COM20 names that port"));
    QTest::ignoreMessage(QtWarningMsg, warning);
    const std::vector<PortEntry> ports = EnumeratePorts();
    const PortEntry *com20 = Find(ports, "COM20");
    QVERIFY(com20);
    // The device path is what the link points to, not the path of the link.
    QCOMPARE(com20->devicePath, pty.path());
    QVERIFY(!com20->gateway);
    QVERIFY(Find(ports, "COM21"));
    // The expectation above was used up by EnumeratePorts(); resolving by name must log the clash
    // as well.
    QTest::ignoreMessage(QtWarningMsg, warning);
    const auto resolved = ResolvePort("COM20");
    QVERIFY(resolved);
    QCOMPARE(resolved->devicePath, pty.path());
  }

  // A gateway keeps its name from a simulator, like a link does.
  void simulatorCannotTakeAGatewayName() {
    Pty pty;
    WriteFile(GatewayFile(), "[COM12]\nAddress=rfc2217://gw.local:4001\n");
    QVERIFY_THROWS_EXCEPTION(platform::Error, SimulatorLink::create(12, pty.path(), QString()));
    // After the refused create() the name must still lead to the gateway, so the failed attempt
    // may leave nothing behind that takes it over.
    const auto resolved = ResolvePort("COM12");
    QVERIFY(resolved);
    QVERIFY(resolved->gateway);
  }

  // A file that cannot be read is a warning, never a wait; the other ports are still listed.
  void unreadableFile_data() {
    QTest::addColumn<bool>("pipe");
    QTest::newRow("a folder") << false;
    QTest::newRow("a pipe") << true;
  }
  void unreadableFile() {
    QFETCH(bool, pipe);
    // Makes only the parent folder, since what stands at the file's own path differs by row.
    QVERIFY(QDir().mkpath(QFileInfo(GatewayFile()).path()));
    // Opening a pipe for reading normally blocks until someone opens it for writing, and nobody
    // does here, so a plain open would hang the test. In the other row mkpath makes a folder named
    // like the file.
    if (pipe)
      QCOMPARE(mkfifo(QFile::encodeName(GatewayFile()).constData(), 0600), 0);
    else
      QVERIFY(QDir().mkpath(GatewayFile()));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("ports\\.ini: cannot read")));
    const std::vector<PortEntry> ports = EnumeratePorts();
    // The list may hold ports from elsewhere, so only the absence of gateways is checked.
    for (const PortEntry &p : ports) QVERIFY(!p.gateway);
  }

 private:
  std::unique_ptr<TestEnv> env_;
};

// The guiless main sets up a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(TestGateways)
#include "tst_gateways.moc"
