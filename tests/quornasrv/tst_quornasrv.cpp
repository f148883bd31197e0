// quornasrv against a simulated line, through the real client component and through raw wire clients.

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <QFileInfo>
#include <QSettings>
#include <QtEndian>
#include <QtTest>

#include "ClassReg.h"
#include "MbsimProcess.h"
#include "OleServer.h"
#include "QuornaSrv_TLB.h"
#include "ServerFixture.h"
#include "TestEnv.h"
#include "Thrown.h"

using namespace QuornaSrv_TLB;
using platform::ole::EOleSysError;
using platform::wire::Kind;
using platform::wire::Message;

namespace {
// The simulator is asked for this name and the clients open it by the same name, so both sides
// must use the one constant.
const QString kPort = QStringLiteral("COM3");
// A second line with its own simulator, so that stopping it leaves the shared line on kPort alone.
const QString kVanishingPort = QStringLiteral("COM4");

// Runs the server to its end and returns its exit code. -1 stands for a crash, a failed start or a
// run longer than ten seconds; in the last case the QProcess destructor kills the process as the
// function returns. The output is filled in only when the process has finished, whatever its exit
// code.
int RunServer(const QStringList &args, QByteArray *output = nullptr) {
  QProcess p;
  // Callers search the output for messages, and those may go to either standard output or standard
  // error.
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(TestEnv::program(QStringLiteral("quornasrv/quornasrv")), args);
  if (!p.waitForFinished(10000)) return -1;
  if (output) *output = p.readAll();
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// The process's peak resident memory; -1 when it cannot be read.
qint64 PeakKiB(qint64 pid) {
  // Linux gives the figure as a line such as "VmHWM:     1234 kB". Dropping the six characters of
  // the label, trimming the padding and taking the first word leaves 1234.
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray &line : status.readAll().split('\n'))
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
  return -1;
}

// Puts the wire's length prefix before a body: four bytes, big-endian, counting the body only. A
// body of three bytes gets 00 00 00 03 in front. It lets a test send CBOR it has built by hand
// instead of an encoded Message.
QByteArray Frame(const QByteArray &body) {
  QByteArray f(4, '\0');
  qToBigEndian<quint32>(quint32(body.size()), f.data());
  return f + body;
}
}  // namespace

// One simulator and one server, both started in initTestCase, serve the whole run, while each test
// makes its own clients and so starts with its own settings. RecordingClient drives the real
// component and keeps the notifications and answers it receives; RawClient speaks the wire
// protocol itself, for what the component would not send. Qt Test runs the slots in the order they
// are declared, which matters at the end: stopsCleanlyOnSignal takes the shared server away, so a
// new test belongs before it.
class TestQuornaSrv : public QObject {
  Q_OBJECT
  TestEnv env_;
  // Members are destroyed in reverse order: the server goes first, then the simulator whose line
  // it holds, and the environment last.
  MbsimProcess sim_;
  Program server_;
  // Filled in by initTestCase; the raw clients connect to it, and the tests check its permissions
  // and its removal.
  QString socket_;

  // Attaches a new client to the server already running. This opens no line: the channel stays
  // closed until the test calls open() or SetConnected(true), which propertyRanges and
  // closedChannelRefusesRequests rely on. The connect kind has to be set before Connect(), which
  // acts on it.
  std::unique_ptr<RecordingClient> openClient() {
    auto c = std::make_unique<RecordingClient>();
    c->comp.SetConnectKind(platform::ole::ckRunningInstance);
    c->comp.Connect();
    return c;
  }

 private Q_SLOTS:
  void initTestCase() {
    // Tests pick a device by its address, so these entries are their shared fixture. Address 9 is
    // left out on purpose as the silent one, 12 answers after 1500 ms and 14 after 150 ms. An
    // answer time chosen in a test has to be read against those two delays.
    QVERIFY2(sim_.start({"--port", kPort, "--speed", "19200", "--verbose",
                         "5:2b:vendor=Acme:product=Pump X:revision=2.01:size=4000", "6:11:name=Meter 7",
                         "7:2b:name=Busy Dev 1:exception=6", "8:2b:name=Crc Dev 1:badcrc", "10:none",
                         "11:2b:vendor=Split:product=Obj:revision=3:split-objects",
                         "12:2b:name=Slow Dev 1:delay=1500", "13:2b:name=Other Dev 1:otheraddr",
                         "14:2b:name=Late Dev 1:delay=150"}),
             qPrintable(sim_.error()));
    // The clients ask for the line by this name, so a simulator that came up under another one
    // would fail the later tests for no visible reason.
    QCOMPARE(sim_.portName(), kPort);
    socket_ = platform::ole::LocalServerSocketPath();
    QVERIFY(server_.start(QStringLiteral("quornasrv/quornasrv"), {}));
    // A started process is not yet a listening one. The socket file is the sign that clients can
    // connect, and openClient relies on it being there.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(socket_).exists(), 10000);
  }

  // Qt Test calls this after each data row as well as after each plain test. Only the last 4000
  // bytes are shown, as the output covers the whole run so far.
  void cleanup() {
    // The server's own account of a failed case.
    if (QTest::currentTestFailed()) qInfo().noquote() << "quornasrv said:\n" << server_.out.right(4000);
  }

  // The server stops first, so that it does not see its line vanish. After a full run
  // stopsCleanlyOnSignal has stopped it already, so stop() has to bear a second call.
  void cleanupTestCase() {
    server_.stop();
    sim_.stop();
  }

  // These runs happen beside the shared server and must still end at once with 0: registering only
  // writes or removes the class's file and does not try to serve.
  void registerAndUnregister() {
    const QString file = platform::classreg::UserFile(CLASS_MBComMaster);
    QCOMPARE(RunServer({"--register", "--port", "4321"}), 0);
    {
      // The inner scope ends this QSettings before another process removes the file and writes it
      // anew. The second object below then reads the new contents.
      QSettings ini(file, QSettings::IniFormat);
      QCOMPARE(ini.value("Server/Version").toString(), QStringLiteral("1.3"));
      QCOMPARE(ini.value("Server/LocalServer").toString(),
               QFileInfo(TestEnv::program("quornasrv/quornasrv")).absoluteFilePath());
      QCOMPARE(ini.value("Server/Port").toInt(), 4321);
    }
    QCOMPARE(RunServer({"--unregister"}), 0);
    QVERIFY(!QFileInfo::exists(file));
    QCOMPARE(RunServer({"--register"}), 0);
    QSettings ini(file, QSettings::IniFormat);
    // Without --port the default is written, and the 4321 of the earlier registration must not
    // come back.
    QCOMPARE(ini.value("Server/Port").toInt(), platform::classreg::kDefaultPort);
    // 70000 is more than 65535, the largest number a 16-bit port can hold.
    QVERIFY(RunServer({"--register", "--port", "70000"}) != 0);
  }

  void socketIsPrivate() {
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(socket_).constData(), &st), 0);
    // The mask drops the file type bits that st_mode also carries and leaves the permissions: read
    // and write for the owner, nothing for others.
    QCOMPARE(int(st.st_mode & 0777), 0600);
    QCOMPARE(::stat(QFile::encodeName(QFileInfo(socket_).absolutePath()).constData(), &st), 0);
    // The directory counts too: with 0700 no other ordinary user can reach the socket through it.
    QCOMPARE(int(st.st_mode & 0777), 0700);
  }

  void secondServerRefused_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("as a service") << QStringList{} << 1;
    // Started on demand by a client that found no server: one serves, so this one is done.
    QTest::newRow("on demand") << QStringList{"--embedding"} << 0;
  }
  // A second server finds the first and ends, each time. It used to hang at its end about once in a
  // hundred or two starts, its lines' thread never woken: the probe that found the first server closed
  // its descriptor twice, the second time taking the thread's wake-up that had just got that number.
  void secondServerRefused() {
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    // A hang shows as -1 after RunServer's ten seconds. If one start in a hundred hangs, 150
    // starts miss it with a chance of 0.99^150, about 22 per cent, and the two rows together about
    // 5 per cent. Fewer rounds would make a pass mean much less.
    for (int i = 0; i < 150; ++i) {
      QByteArray output;
      QCOMPARE(RunServer(args, &output), exitCode);
      // The exit code alone could have another cause, so the message has to name the reason as
      // well.
      QVERIFY2(output.contains("another quornasrv already serves"), output.constData());
    }
  }

  // Mode 1 is RTU with two stop bits: the server's open of the line sets them on the device.
  void modeSetsStopBits_data() {
    QTest::addColumn<int>("mode");
    QTest::newRow("0: one stop bit") << 0;
    QTest::newRow("1: two stop bits") << 1;
  }
  void modeSetsStopBits() {
    QFETCH(int, mode);
    auto c = openClient();
    QVERIFY(c->open(kPort));
    c->comp.SetMode(TxMBMode(mode));
    c->comp.SetConnected(true);  // settings written while open take effect now
    // The first change came from open(), the second from the SetConnected(true) above. Waiting for
    // it makes sure the line has been opened again before its settings are read.
    QTRY_COMPARE_WITH_TIMEOUT(c->changes.size(), 2, 10000);
    QCOMPARE(c->changes.last(), true);
    // Terminal settings belong to the device and not to a descriptor, so a second open of the same
    // device sees what the server has set. O_NOCTTY keeps it from becoming the test's controlling
    // terminal, and O_NONBLOCK keeps the open from waiting for a carrier.
    const int fd = ::open(QFile::encodeName(sim_.devicePath()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(fd >= 0);
    termios t{};
    // The result is kept and compared only after the close: a failing QCOMPARE returns from the
    // function at once and would leave the descriptor open.
    const int got = ::tcgetattr(fd, &t);
    ::close(fd);
    QCOMPARE(got, 0);
    // CSTOPB set means two stop bits and clear means one, so mode 0 checks that the flag is off
    // and not just that mode 1 turns it on.
    QCOMPARE((t.c_cflag & CSTOPB) != 0, mode == 1);
    QCOMPARE(c->name(6).value.toString(), QStringLiteral("Meter 7"));
  }

  void openAndClose() {
    auto c = openClient();
    QVERIFY(c->open(kPort));
    QCOMPARE(c->changes, QList<bool>{true});
    QVERIFY(c->comp.Connected());
    c->comp.SetConnected(false);
    // The notification arrives on its own after the write, so the test waits for it before it
    // looks at the state.
    QTRY_COMPARE_WITH_TIMEOUT(c->changes.size(), 2, 10000);
    QCOMPARE(c->changes.last(), false);
    QVERIFY(!c->comp.Connected());
  }

  // A failed open is notified too, with false, so a client that only listens to the event learns
  // of the failure. The list must hold that one entry, with no true before it.
  void missingPort() {
    auto c = openClient();
    QVERIFY(!c->open(QStringLiteral("COM200")));
    QCOMPARE(c->changes, QList<bool>{false});
    QVERIFY(!c->comp.Connected());
  }

  // The function column tells which of the two ways gave the final result. The server asks with
  // 0x2B first and turns to 0x11 for a device that does not know 0x2B, as at addresses 6 and 10.
  // Silence, a busy device, a CRC fault or a wrong address end the request at 0x2B with no second
  // way tried.
  void deviceName_data() {
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("function");
    QTest::addColumn<QString>("value");
    // The name is put together from vendor, product and revision with single spaces between them.
    // Address 11 must give the same form although its objects arrive in separate answers.
    QTest::newRow("0x2B device") << 5 << int(mrOk) << 0x2B << QStringLiteral("Acme Pump X 2.01");
    QTest::newRow("0x11-only device") << 6 << int(mrOk) << 0x11 << QStringLiteral("Meter 7");
    QTest::newRow("objects one by one") << 11 << int(mrOk) << 0x2B << QStringLiteral("Split Obj 3");
    QTest::newRow("silent address") << 9 << int(mrNoAnswer) << 0x2B << QString();
    QTest::newRow("exception 6") << 7 << int(mrBusy) << 0x2B << QString();
    QTest::newRow("neither way") << 10 << int(mrIllegalFunction) << 0x11 << QString();
    QTest::newRow("CRC fault") << 8 << int(mrCrcError) << 0x2B << QString();
    QTest::newRow("another address answers") << 13 << int(mrWrongAddress) << 0x2B << QString();
  }
  void deviceName() {
    QFETCH(int, address);
    auto c = openClient();
    QVERIFY(c->open(kPort));
    // name() waits for the answer and uses QID 0 unless told otherwise, which is why the count
    // below looks at of(0).
    const Exchange e = c->name(address);
    QTEST(int(e.result), "result");
    QTEST(e.fn, "function");
    QCOMPARE(e.addr, address);
    QTEST(e.value.toString(), "value");
    // Exactly one answer per request.
    QCOMPARE(c->of(0).size(), 1);
  }

  // Most limits are tested in pairs, the last accepted value beside the first refused one, such as
  // 255 and 256 for the address. A changed limit needs both rows changed.
  void propertyRanges_data() {
    QTest::addColumn<QString>("property");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("DeviceAddres 0") << "DeviceAddres" << QVariant(0) << true;
    QTest::newRow("DeviceAddres 255") << "DeviceAddres" << QVariant(255) << true;
    QTest::newRow("DeviceAddres -1") << "DeviceAddres" << QVariant(-1) << false;
    QTest::newRow("DeviceAddres 256") << "DeviceAddres" << QVariant(256) << false;
    QTest::newRow("Retries 1") << "Retries" << QVariant(1) << true;
    QTest::newRow("Retries 100") << "Retries" << QVariant(100) << true;
    QTest::newRow("Retries 0") << "Retries" << QVariant(0) << false;
    QTest::newRow("Retries 101") << "Retries" << QVariant(101) << false;
    QTest::newRow("AnswerDelay 0") << "AnswerDelay" << QVariant(0) << true;
    QTest::newRow("AnswerDelay 32767") << "AnswerDelay" << QVariant(32767) << true;
    QTest::newRow("AnswerDelay -1") << "AnswerDelay" << QVariant(-1) << false;
    QTest::newRow("AnswerDelay 32768") << "AnswerDelay" << QVariant(32768) << false;
    QTest::newRow("Parity 2") << "Parity" << QVariant(2) << true;
    QTest::newRow("Parity 3") << "Parity" << QVariant(3) << false;
    QTest::newRow("Mode 1, two stop bits") << "Mode" << QVariant(1) << true;
    QTest::newRow("Mode 2") << "Mode" << QVariant(2) << false;
    QTest::newRow("LinkType -1") << "LinkType" << QVariant(-1) << true;
    QTest::newRow("LinkType 2") << "LinkType" << QVariant(2) << false;
    QTest::newRow("ComSpeed 0") << "ComSpeed" << QVariant(0) << false;
    QTest::newRow("ComPort COM255") << "ComPort" << QVariant("COM255") << true;
    QTest::newRow("ComPort COM256") << "ComPort" << QVariant("COM256") << false;
    QTest::newRow("ComPort a path") << "ComPort" << QVariant("/dev/ttyS0") << false;
    QTest::newRow("ComPort COM0") << "ComPort" << QVariant("COM0") << true;
    QTest::newRow("ComPort COM01") << "ComPort" << QVariant("COM01") << false;
    QTest::newRow("ComPort lower case") << "ComPort" << QVariant("com1") << false;
    // The text begins with a valid port name, so a check of its beginning alone would let it
    // through.
    QTest::newRow("ComPort a symlink name") << "ComPort" << QVariant("COM1/../../x") << false;
  }
  void propertyRanges() {
    QFETCH(QString, property);
    QFETCH(QVariant, value);
    QFETCH(bool, accepted);
    auto c = openClient();
    auto &m = c->comp;
    // The return type is spelled out because the branches give ints and strings. The enums are
    // turned into int so that they compare with the numbers in the table. A property name not
    // listed here reads ComPort, so a new row needs its own branch in both lambdas.
    const auto read = [&]() -> QVariant {
      if (property == "DeviceAddres") return m.DeviceAddres();
      if (property == "Retries") return m.Retries();
      if (property == "AnswerDelay") return m.AnswerDelay();
      if (property == "Parity") return int(m.Parity());
      if (property == "Mode") return int(m.Mode());
      if (property == "LinkType") return int(m.LinkType());
      if (property == "ComSpeed") return m.ComSpeed();
      return m.ComPort();
    };
    const auto write = [&] {
      if (property == "DeviceAddres") m.SetDeviceAddres(value.toInt());
      if (property == "Retries") m.SetRetries(value.toInt());
      if (property == "AnswerDelay") m.SetAnswerDelay(value.toInt());
      if (property == "Parity") m.SetParity(TxParity(value.toInt()));
      if (property == "Mode") m.SetMode(TxMBMode(value.toInt()));
      if (property == "LinkType") m.SetLinkType(TxLinkType(value.toInt()));
      if (property == "ComSpeed") m.SetComSpeed(value.toInt());
      if (property == "ComPort") m.SetComPort(value.toString());
    };
    // Read before the write, to show at the end that a refused value has left the old one in
    // place.
    const QVariant before = read();
    if (accepted) {
      write();
      QCOMPARE(read(), value);
      return;
    }
    // A request's own settings are sent ahead of the request: the next call tells their refusal.
    const bool sentAhead = QStringList{"DeviceAddres", "Retries", "AnswerDelay"}.contains(property);
    // For these three the write itself returns without an error. With Retries 0, write() passes
    // quietly and the read() in the next step throws; for the other properties write() throws at
    // once.
    if (sentAhead) write();
    // The two lambdas have different types, so one is wrapped in a std::function to give the
    // conditional a common type. The wrapper also drops the value that read() returns.
    const auto e = ThrownBy<EOleSysError>(sentAhead ? std::function<void()>(read) : write);
    QVERIFY2(e, "the write was accepted");
    QCOMPARE(e->ErrorCode(), platform::ole::E_INVALIDARG);
    // The user reads what was refused in Russian.
    const QHash<QString, QString> shown{{"DeviceAddres", QStringLiteral("Адрес прибора")},
                                        {"Retries", QStringLiteral("Кол-во попыток")},
                                        {"AnswerDelay", QStringLiteral("Задержка ответа")},
                                        {"Parity", QStringLiteral("Контроль четности")},
                                        {"Mode", QStringLiteral("Режим")},
                                        {"LinkType", QStringLiteral("Тип канала")},
                                        {"ComSpeed", QStringLiteral("Скорость")},
                                        {"ComPort", QStringLiteral("Порт")}};
    QVERIFY2(e->text().startsWith(shown.value(property)), qPrintable(e->text()));
    // This read must succeed: the refusal has been told once and does not stick to later calls.
    QCOMPARE(read(), before);
  }

  // The accepted rows need an answer from the device at address 5, while the refused ones must
  // fail before anything reaches the line. The last column holds only the beginning of the
  // message, so wording after it can change freely.
  void requestArguments_data() {
    QTest::addColumn<int>("request");
    QTest::addColumn<int>("period");
    QTest::addColumn<int>("address");
    QTest::addColumn<QVariant>("arg");  // a count, or the values of a write
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("shown");  // how the refusal's Russian text begins
    const QString count = QStringLiteral("Количество данных");
    QTest::newRow("registers 125") << int(slotReadHoldRegs) << 0 << 0 << QVariant(125) << true << QString();
    QTest::newRow("registers 126") << int(slotReadHoldRegs) << 0 << 0 << QVariant(126) << false << count;
    QTest::newRow("registers 0") << int(slotReadInputRegs) << 0 << 0 << QVariant(0) << false << count;
    // The count of 2 is fine by itself; the end is what goes too far. Registers run from 0 to
    // 65535, and 65535 + 2 = 65537 exceeds the 65536 there are.
    QTest::newRow("past the last register") << int(slotReadInputRegs) << 0 << 65535 << QVariant(2) << false
                                            << QStringLiteral("Регистры 65535..+2");
    QTest::newRow("negative period") << int(slotReadHoldRegs) << -1 << 0 << QVariant(1) << false
                                     << QStringLiteral("Период");
    QTest::newRow("bits 2000") << int(slotReadInputBins) << 0 << 0 << QVariant(2000) << true << QString();
    QTest::newRow("bits 2001") << int(slotReadHoldBins) << 0 << 0 << QVariant(2001) << false << count;
    // Here too only the sum is wrong: 600 is well under the 2000 allowed, but 65000 + 600 = 65600
    // passes 65536.
    QTest::newRow("past the last input") << int(slotReadInputBins) << 0 << 65000 << QVariant(600) << false
                                         << QStringLiteral("Входы 65000..+600");
    // A text is refused even when it reads as a number; it is not converted on the way.
    QTest::newRow("write a text") << int(slotWriteHoldRegs) << 0 << 0 << QVariant("12") << false
                                  << QStringLiteral("Значение регистра");
    QTest::newRow("write 65536") << int(slotWriteHoldRegs) << 0 << 0 << QVariant(65536) << false
                                 << QStringLiteral("Значение регистра");
    QTest::newRow("write 124 registers")
        << int(slotWriteHoldRegs) << 0 << 0 << QVariant(QVariantList(124, 1)) << false << count;
    QTest::newRow("write past the last register")
        << int(slotWriteHoldRegs) << 0 << 65535 << QVariant(QVariantList{1, 2}) << false
        << QStringLiteral("Регистры");
    QTest::newRow("coil 2") << int(slotWriteHoldBins) << 0 << 0 << QVariant(2) << false
                            << QStringLiteral("Значение выхода");
    QTest::newRow("1969 coils") << int(slotWriteHoldBins) << 0 << 0 << QVariant(QVariantList(1969, true))
                                << false << count;
    QTest::newRow("coils") << int(slotWriteHoldBins) << 0 << 0 << QVariant(QVariantList{true, 0, 1}) << true
                           << QString();
  }
  void requestArguments() {
    QFETCH(int, request);
    QFETCH(int, period);
    QFETCH(int, address);
    QFETCH(QVariant, arg);
    QFETCH(bool, accepted);
    QFETCH(QString, shown);
    auto c = openClient();
    QVERIFY(c->open(kPort));
    c->comp.SetDeviceAddres(5);
    // The slot numbers serve only to pick a method; the call itself goes through the component,
    // under QID 1. The lambda's return type is deduced, so all branches must return the same type.
    // The default branch stands for slotWriteHoldBins.
    const auto call = [&] {
      switch (request) {
        case slotReadHoldRegs:
          return c->comp.ReadHoldRegs(1, period, address, QVariant(), arg.toInt());
        case slotReadInputRegs:
          return c->comp.ReadInputRegs(1, period, address, QVariant(), arg.toInt());
        case slotReadInputBins:
          return c->comp.ReadInputBins(1, period, address, arg.toInt());
        case slotReadHoldBins:
          return c->comp.ReadHoldBins(1, period, address, arg.toInt());
        case slotWriteHoldRegs:
          return c->comp.WriteHoldRegs(1, period, address, arg);
        default:
          return c->comp.WriteHoldBins(1, period, address, arg);
      }
    };
    if (accepted) {
      call();
      QTRY_COMPARE_WITH_TIMEOUT(c->of(1).size(), 1, 10000);
      QCOMPARE(int(c->of(1).first().result), int(mrOk));
      return;
    }
    const auto e = ThrownBy<EOleSysError>(call);
    QVERIFY2(e, "the request was accepted");
    QCOMPARE(e->ErrorCode(), platform::ole::E_INVALIDARG);
    QVERIFY(!e->text().isEmpty());
    // The user reads what was refused in Russian.
    QVERIFY2(e->text().startsWith(shown), qPrintable(e->text()));
    // Nothing was queued for it.
    QCOMPARE(int(c->name(5, 2).result), int(mrOk));
    QVERIFY(c->of(1).isEmpty());
  }

  // Two kinds of task are dropped at once: a repeating one, QID 2 every 50 ms, and a single one,
  // QID 1, which is already with the slow device.
  void freeAllTasks() {
    auto c = openClient();
    QVERIFY(c->open(kPort));
    // Longer than the slow device's 1500 ms, so the request to it cannot run out of time by itself
    // and hide whether FreeAllTasks dropped it.
    c->comp.SetAnswerDelay(3000);
    c->comp.SetDeviceAddres(5);
    c->comp.ReadStatus(2, 50);
    QTRY_VERIFY_WITH_TIMEOUT(c->of(2).size() >= 2, 10000);
    QCOMPARE(c->of(2).first().value, QVariant(c->of(2).first().value.toInt()));
    c->comp.SetDeviceAddres(12);
    // The log covers the whole run. Searching only from here on keeps an earlier test's frames to
    // the same device from matching.
    const qsizetype logged = sim_.log().size();
    c->comp.GetDeviceName(1);
    // 0c is address 12 and 2b 0e begins the identification request. "<" marks a frame that has
    // come in at the simulator, ">" one it sends.
    QTRY_VERIFY_WITH_TIMEOUT(sim_.log().mid(logged).contains(kPort.toLatin1() + " < 0c 2b 0e"), 10000);
    c->comp.FreeAllTasks();
    // This exchange lets a status answer that was already on its way arrive, so the count taken
    // next is final.
    QCOMPARE(int(c->name(5, 3).result), int(mrOk));
    const qsizetype settled = c->of(2).size();
    QTRY_VERIFY_WITH_TIMEOUT(sim_.log().mid(logged).contains(kPort.toLatin1() + " > 0c 2b 0e"), 10000);
    // One more exchange after the late answer shows that the answer was neither delivered as QID 1
    // nor taken for this request's own.
    QCOMPARE(int(c->name(5, 3).result), int(mrOk));
    QVERIFY(c->of(1).isEmpty());
    QCOMPARE(c->of(2).size(), settled);
  }

  void closedChannelRefusesRequests() {
    auto c = openClient();
    // openClient has attached to the server but opened no line, so the call reaches the server and
    // is refused there.
    const auto e = ThrownBy<EOleSysError>([&] { c->comp.GetDeviceName(0); });
    QVERIFY2(e, "GetDeviceName on a closed channel succeeded");
    // A negative code is what marks an HRESULT as a failure.
    QVERIFY(e->ErrorCode() < 0);
    QVERIFY2(e->text().contains(QStringLiteral("Канал связи закрыт")), qPrintable(e->text()));
    QVERIFY(c->exchanges.isEmpty());
  }

  void notImplemented() {
    auto c = openClient();
    // The channel is opened first, so that a refusal comes from the call itself and not from a
    // closed channel.
    QVERIFY(c->open(kPort));
    const QList<std::function<void()>> calls = {
        [&] { c->comp.Exchange(0, 1, 3, 1, 0, 0, QVariant()); },
        [&] { c->comp.ReadTimeArch(0, 1, 1, 2024, 1, 1, 0, 0, 0); },
        [&] { c->comp.ReadIndexArch(0, 1, 1, 0); },
        [&] { c->comp.ResetDeviceCOMOption(0); },
        [&] { c->comp.OptimalUseFunction(); },
        [&] { c->comp.SetOptimalUseFunction(true); },
        [&] { c->comp.AdjustToWord(); },
        [&] { c->comp.SetAdjustToWord(true); },
    };
    // The error must be thrown by the call itself, for property reads and writes as much as for
    // methods, and with a message the user can read.
    for (const auto &call : calls) {
      const auto e = ThrownBy<EOleSysError>(call);
      QVERIFY2(e, "a call that is not implemented succeeded");
      QCOMPARE(e->ErrorCode(), platform::ole::E_NOTIMPL);
      QVERIFY2(e->text().contains(QStringLiteral("не поддерживается")), qPrintable(e->text()));
    }
  }

  void freeTaskInFlight() {
    auto c = openClient();
    QVERIFY(c->open(kPort));
    // Well over the device's 1500 ms, so only FreeTask can end the request early.
    c->comp.SetAnswerDelay(3000);
    c->comp.SetDeviceAddres(12);
    const qsizetype logged = sim_.log().size();
    c->comp.GetDeviceName(7);
    // The request has reached the device: it is in flight.
    QTRY_VERIFY_WITH_TIMEOUT(sim_.log().mid(logged).contains(kPort.toLatin1() + " < 0c 2b 0e"), 10000);
    c->comp.FreeTask(7);
    // The line must be usable for device 5 again, and the value must be its own name and not that
    // of the slow device.
    const Exchange next = c->name(5, 8);
    QCOMPARE(int(next.result), int(mrOk));
    QCOMPARE(next.value.toString(), QStringLiteral("Acme Pump X 2.01"));
    // The slow device's late answer is on the line by now, and still nothing came for QID 7.
    QTRY_VERIFY_WITH_TIMEOUT(sim_.log().mid(logged).contains(kPort.toLatin1() + " > 0c 2b 0e"), 10000);
    QCOMPARE(int(c->name(6, 9).result), int(mrOk));
    QVERIFY(c->of(7).isEmpty());
  }

  void registersAndRepeats() {
    auto c = openClient();
    QVERIFY(c->open(kPort));
    c->comp.SetDeviceAddres(5);
    // The values go to registers 10 and 11, from where the repeating read below fetches them back.
    c->comp.WriteHoldRegs(2, 0, 10, QVariantList{11, 22});
    QTRY_COMPARE_WITH_TIMEOUT(c->of(2).size(), 1, 10000);
    QCOMPARE(int(c->of(2).first().result), int(mrOk));
    QCOMPARE(c->of(2).first().fn, 0x10);
    c->comp.ReadHoldRegs(3, 50, 10, QVariant(), 2);
    // Three answers show that the period of 50 ms keeps the request going; a single read would
    // give one.
    QTRY_VERIFY_WITH_TIMEOUT(c->of(3).size() >= 3, 10000);
    for (const Exchange &e : c->of(3)) {
      QCOMPARE(int(e.result), int(mrOk));
      QCOMPARE(e.fn, 0x03);
      QCOMPARE(e.value.toList(), (QVariantList{11, 22}));
    }
    c->comp.FreeTask(3);
    QCOMPARE(int(c->name(5, 4).result), int(mrOk));
    // The exchange before this line lets an answer already under way come in. The two after it
    // leave time for further periods, so a task that was still alive would raise the count.
    const qsizetype settled = c->of(3).size();
    QCOMPARE(int(c->name(5, 4).result), int(mrOk));
    QCOMPARE(int(c->name(5, 4).result), int(mrOk));
    QCOMPARE(c->of(3).size(), settled);
    // Coils written and read back; Read Exception Status gives its byte.
    c->comp.WriteHoldBins(5, 0, 3, QVariantList{true, false, true});
    QTRY_COMPARE_WITH_TIMEOUT(c->of(5).size(), 1, 10000);
    QCOMPARE(int(c->of(5).first().result), int(mrOk));
    c->comp.ReadHoldBins(6, 0, 3, 3);
    QTRY_COMPARE_WITH_TIMEOUT(c->of(6).size(), 1, 10000);
    // The device packs coils into bytes, but the list is cut to the three that were asked for, not
    // filled up to eight.
    QCOMPARE(c->of(6).first().value.toList(), (QVariantList{true, false, true}));
    c->comp.TestDevice(7);
    QTRY_COMPARE_WITH_TIMEOUT(c->of(7).size(), 1, 10000);
    QCOMPARE(int(c->of(7).first().result), int(mrOk));
    // TestDevice goes out as function 0x08, and the answer reports the function that was used.
    QCOMPARE(c->of(7).first().fn, 0x08);
  }

  void closingAnswersPendingRequests() {
    auto c = openClient();
    QVERIFY(c->open(kPort));
    c->comp.SetAnswerDelay(3000);
    c->comp.SetDeviceAddres(12);
    c->comp.GetDeviceName(0);
    // Closed while the slow device still has about 1500 ms to go, so the request cannot have been
    // answered in the normal way.
    c->comp.SetConnected(false);
    QTRY_COMPARE_WITH_TIMEOUT(c->changes.size(), 2, 10000);
    // Compared without waiting: the pending request has to be answered no later than the
    // notification that the channel is closed.
    QCOMPARE(c->of(0).size(), 1);
    QCOMPARE(int(c->of(0).first().result), int(mrCannotSend));
  }

  // Both clients use QID 0 at the same time and set different addresses. Answers must therefore
  // find their client by its connection and not by the QID, and one client's address must not
  // reach the other's request.
  void twoClientsOnOnePort() {
    auto a = openClient();
    auto b = openClient();
    QVERIFY(a->open(kPort));
    QVERIFY(b->open(kPort));
    a->comp.SetDeviceAddres(5);
    b->comp.SetDeviceAddres(6);
    a->comp.GetDeviceName(0);
    b->comp.GetDeviceName(0);
    QTRY_VERIFY_WITH_TIMEOUT(a->of(0).size() == 1 && b->of(0).size() == 1, 10000);
    QCOMPARE(a->of(0).first().value.toString(), QStringLiteral("Acme Pump X 2.01"));
    QCOMPARE(b->of(0).first().value.toString(), QStringLiteral("Meter 7"));
    // One leaves; the line stays open for the other.
    a->comp.SetConnected(false);
    QTRY_COMPARE_WITH_TIMEOUT(a->changes.size(), 2, 10000);
    QCOMPARE(b->name(11, 1).value.toString(), QStringLiteral("Split Obj 3"));
    QCOMPARE(b->changes, QList<bool>{true});
  }

  void settingsApplyOnNextOpen() {
    auto c = openClient();
    QVERIFY(c->open(kPort));
    // The simulator answers only at its own speed; a speed written while open waits for the next open.
    c->comp.SetComSpeed(9600);
    // The property gives back the new speed at once, while the line goes on at 19200. That is why
    // the next request still succeeds.
    QCOMPARE(c->comp.ComSpeed(), 9600);
    QCOMPARE(int(c->name(5).result), int(mrOk));
    c->comp.SetConnected(false);
    QTRY_COMPARE_WITH_TIMEOUT(c->changes.size(), 2, 10000);
    QVERIFY(c->open(kPort, 9600));
    // The line now runs at 9600 and the simulator at 19200, so silence is the proof that the new
    // speed took effect.
    QCOMPARE(int(c->name(5, 1).result), int(mrNoAnswer));
  }

  // With nothing changed the line is left as it is, and the request under way ends normally. A
  // change to any of the four settings replaces the channel, and the request is answered with
  // mrCannotSend. The result in the last row is a placeholder, as no request follows there.
  void connectedAgainAppliesSettings_data() {
    QTest::addColumn<QString>("port");
    QTest::addColumn<int>("speed");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("linkType");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<int>("pending");  // the answer to the request under way at the write
    QTest::addColumn<int>("result");   // of a request after it, when connected
    QTest::newRow("nothing changed") << kPort << 19200 << int(paNone) << int(ltRS232) << true << int(mrOk)
                                     << int(mrOk);
    QTest::newRow("other speed") << kPort << 9600 << int(paNone) << int(ltRS232) << true << int(mrCannotSend)
                                 << int(mrNoAnswer);
    QTest::newRow("other parity") << kPort << 19200 << int(paEven) << int(ltRS232) << true
                                  << int(mrCannotSend) << int(mrOk);
    QTest::newRow("other link type") << kPort << 19200 << int(paNone) << int(ltRS485) << true
                                     << int(mrCannotSend) << int(mrOk);
    QTest::newRow("missing port") << QStringLiteral("COM200") << 19200 << int(paNone) << int(ltRS232) << false
                                  << int(mrCannotSend) << 0;
  }
  void connectedAgainAppliesSettings() {
    QFETCH(QString, port);
    QFETCH(int, speed);
    QFETCH(int, parity);
    QFETCH(int, linkType);
    QFETCH(bool, connected);
    auto c = openClient();
    QVERIFY(c->open(kPort));
    // The request must still be waiting when the settings are written, so its time is set beyond
    // the device's 1500 ms.
    c->comp.SetAnswerDelay(3000);
    c->comp.SetDeviceAddres(12);
    const qsizetype logged = sim_.log().size();
    c->comp.GetDeviceName(1);
    // The request is in flight at the slow device when the write comes.
    QTRY_VERIFY_WITH_TIMEOUT(sim_.log().mid(logged).contains(kPort.toLatin1() + " < 0c 2b 0e"), 10000);
    // These four writes only store values; the SetConnected(true) after them makes them count, all
    // together.
    c->comp.SetComPort(port);
    c->comp.SetComSpeed(speed);
    c->comp.SetParity(TxParity(parity));
    c->comp.SetLinkType(TxLinkType(linkType));
    c->comp.SetConnected(true);
    // A second notification is expected even in the row where nothing changed: writing Connected
    // is answered each time.
    QTRY_COMPARE_WITH_TIMEOUT(c->changes.size(), 2, 10000);
    QCOMPARE(c->changes.last(), connected);
    QCOMPARE(c->comp.Connected(), connected);
    QTRY_COMPARE_WITH_TIMEOUT(c->of(1).size(), 1, 10000);
    QTEST(int(c->of(1).first().result), "pending");
    // Its late answer is off the line before the next request.
    QTRY_VERIFY_WITH_TIMEOUT(sim_.log().mid(logged).contains(kPort.toLatin1() + " > 0c 2b 0e"), 10000);
    if (connected) {
      // The simulator logs the late answer as it writes it; under load the bytes may reach the line only
      // during the next request, which then rightly reports another address. One request takes them off.
      c->name(5, 3);
      QTEST(int(c->name(5, 2).result), "result");
    }
    // One notification for the write, none for the channel it replaced.
    QCOMPARE(c->changes.size(), 2);
  }

  // The server has to set the line to the speed of the client whose request comes next. The fast
  // client's second request is sent after the slow one's, to show that the line goes back from
  // 9600 to 19200.
  void clientsAtOtherSpeedsShareALine() {
    auto fast = openClient();
    auto slow = openClient();
    QVERIFY(fast->open(kPort, 19200));
    QVERIFY(slow->open(kPort, 9600));
    fast->comp.SetDeviceAddres(5);
    slow->comp.SetDeviceAddres(5);
    fast->comp.GetDeviceName(0);
    slow->comp.GetDeviceName(0);
    fast->comp.GetDeviceName(1);
    QTRY_VERIFY_WITH_TIMEOUT(fast->of(0).size() == 1 && slow->of(0).size() == 1 && fast->of(1).size() == 1,
                             10000);
    QCOMPARE(int(fast->of(0).first().result), int(mrOk));
    QCOMPARE(int(slow->of(0).first().result), int(mrNoAnswer));
    QCOMPARE(int(fast->of(1).first().result), int(mrOk));
  }

  void verboseLogsFrames() {
    // A socket path of its own lets this server run beside the shared one without being turned
    // away as a second server.
    const QString socket = env_.runtimeDir() + "/verbose.sock";
    Program verbose;
    QVERIFY(verbose.start(QStringLiteral("quornasrv/quornasrv"), {"--verbose", "--socket", socket}));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket), 10000);
    RawClient raw;
    QVERIFY(raw.connectTo(socket));
    QVERIFY(raw.hello());
    // The calls go out without waiting for their returns, and the events are read first. The loop
    // further down still expects the returns of calls 1 to 5, so waitFor has to keep the messages
    // it passes over.
    raw.send(Call(1, slotSetComPort, {kPort}));
    raw.send(Call(2, slotSetComSpeed, {19200}));
    raw.send(Call(3, slotSetConnected, {true}));
    const auto changed = raw.waitFor(Kind::Event);
    QVERIFY(changed);
    QCOMPARE(changed->dispId, DISPID_OnChangeConnected);
    QCOMPARE(changed->args, QVariantList{true});
    raw.send(Call(4, slotSetDeviceAddres, {5}));
    raw.send(Call(5, slotGetDeviceName, {0}));
    const auto exchange = raw.waitFor(Kind::Event);
    QVERIFY(exchange);
    QCOMPARE(exchange->dispId, DISPID_OnExchange);
    // The order on the wire is QID, address, function, value and result.
    QCOMPARE(exchange->args, (QVariantList{0, 5, 0x2B, QStringLiteral("Acme Pump X 2.01"), 0}));
    for (qint64 id = 1; id <= 5; ++id) {
      const auto r = raw.waitFor(Kind::Return);
      QVERIFY(r);
      // Returns come back in the order of the calls, whatever events lie between them.
      QCOMPARE(r->id, id);
      QCOMPARE(r->status, 0);
    }
    // The log may lag behind the answer, hence the wait. Of the frame, 05 is the address and 2B 0E
    // 01 00 asks for the basic identification from object 0 on.
    QVERIFY2(verbose.waitFor("quorna.frames: " + kPort.toLatin1() + " -> 05 2B 0E 01 00"),
             verbose.out.constData());
    QVERIFY(verbose.out.contains("quorna.frames: " + kPort.toLatin1() + " <- 05 2B 0E"));
    QVERIFY(verbose.out.contains("quorna.server: connection"));
  }

  void badClients_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("helloFirst");
    QTest::addColumn<bool>("refusedWelcome");
    Message wrongVersion;
    wrongVersion.kind = Kind::Hello;
    wrongVersion.version = 99;
    wrongVersion.clsid = CLASS_MBComMaster;
    // Starts as a copy and gets the right version back, so that the class is the only thing wrong
    // with it.
    Message wrongClass = wrongVersion;
    wrongClass.version = platform::wire::kProtocolVersion;
    wrongClass.clsid = IID_IMBComMaster;
    // Twenty arrays around a single number. The call that carries them is otherwise well formed,
    // so it can be refused only for its depth.
    QCborValue deepCbor = 1;
    for (int i = 0; i < 20; ++i) deepCbor = QCborArray{deepCbor};
    QCborMap deepCall{{QStringLiteral("t"), QStringLiteral("call")},
                      {QStringLiteral("id"), 1},
                      {QStringLiteral("slot"), 1},
                      {QStringLiteral("args"), deepCbor}};
    // The length is given because the bytes begin with zeros, at which a plain C string would end:
    // 4 for the prefix and 5 for the text make 9.
    QTest::newRow("garbage") << QByteArray("\x00\x00\x00\x05hello", 9) << false << false;
    // The prefix announces 2147483647 bytes and only 100 follow. The server has to refuse on the
    // prefix alone; waiting for the rest would keep the connection open.
    QTest::newRow("oversize frame") << QByteArray::fromHex("7FFFFFFF") + QByteArray(100, 'x') << false
                                    << false;
    QTest::newRow("call before hello")
        << platform::wire::Encode(Call(1, slotGetComPort, {})) << false << false;
    QTest::newRow("wrong protocol version") << platform::wire::Encode(wrongVersion) << false << true;
    QTest::newRow("wrong class") << platform::wire::Encode(wrongClass) << false << true;
    QTest::newRow("garbage after hello") << QByteArray("\x00\x00\x00\x03\xff\xff\xff", 7) << true << false;
    QTest::newRow("nested too deep") << Frame(deepCall.toCborValue().toCbor()) << true << false;
    Message welcome;
    welcome.kind = Kind::Welcome;
    // The message itself is valid, but it is one that only the server sends.
    QTest::newRow("welcome from a client") << platform::wire::Encode(welcome) << true << false;
  }
  void badClients() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, helloFirst);
    QFETCH(bool, refusedWelcome);
    // Opened before the bad client comes, to show afterwards that an existing connection and its
    // line are left untouched.
    auto good = openClient();
    QVERIFY(good->open(kPort));
    RawClient bad;
    QVERIFY(bad.connectTo(socket_));
    if (helloFirst) QVERIFY(bad.hello());
    bad.sendBytes(bytes);
    // A hello that can be read but not accepted gets a reason back before the connection closes.
    // In the other rows the connection is simply closed.
    if (refusedWelcome) {
      const auto w = bad.waitFor(Kind::Welcome);
      QVERIFY(w);
      QVERIFY(w->status < 0);
      QVERIFY(!w->text.isEmpty());
    }
    QVERIFY(bad.waitClosed(10000));
    // The other client goes on as before.
    QCOMPARE(good->name(5).value.toString(), QStringLiteral("Acme Pump X 2.01"));
    QVERIFY(good->comp.Connected());
  }

  void silentClientIsDropped() {
    RawClient silent;
    QVERIFY(silent.connectTo(socket_));
    // Nothing is sent, not even a hello, so the server must end the connection by its own time
    // limit, within 15 seconds.
    QVERIFY(silent.waitClosed(15000));
    auto c = openClient();
    QVERIFY(c->open(kPort));
  }

  void unknownSlotFailsTheCallOnly() {
    RawClient raw;
    QVERIFY(raw.connectTo(socket_));
    QVERIFY(raw.hello());
    // Slot 99 does not exist. The call must come back as failed with its own id, and the
    // connection must stay open for the next one.
    raw.send(Call(5, 99, {}));
    const auto r = raw.waitFor(Kind::Return);
    QVERIFY(r);
    QCOMPARE(r->id, 5);
    QVERIFY(r->status < 0);
    raw.send(Call(6, slotGetComPort, {}));
    const auto r2 = raw.waitFor(Kind::Return);
    QVERIFY(r2);
    QCOMPARE(r2->status, 0);
    // COM1 is what a new connection starts with, before any port has been written.
    QCOMPARE(r2->value.toString(), QStringLiteral("COM1"));
    // Wrong argument types fail the call too.
    raw.send(Call(7, slotSetDeviceAddres, {QStringLiteral("five")}));
    const auto r3 = raw.waitFor(Kind::Return);
    QVERIFY(r3);
    QVERIFY(r3->status < 0);
  }

  // One-way writes are not answered; one that fails stops the rest up to the next call, which tells it.
  void oneWayFailureStopsTheRest() {
    RawClient raw;
    QVERIFY(raw.connectTo(socket_));
    QVERIFY(raw.hello());
    const auto oneWay = [](qint64 id, int slot, QVariantList args) {
      platform::wire::Message m = Call(id, slot, std::move(args));
      m.oneWay = true;
      return m;
    };
    // Retries 0 is out of range, so the second write fails. The first has already set 300, the
    // third is skipped and never sets 400, and call 4 gets the refusal in place of the value it
    // asked for.
    raw.send(oneWay(1, slotSetAnswerDelay, {300}));
    raw.send(oneWay(2, slotSetRetries, {0}));
    raw.send(oneWay(3, slotSetAnswerDelay, {400}));
    raw.send(Call(4, slotGetAnswerDelay, {}));
    const auto told = raw.waitFor(Kind::Return);
    QVERIFY(told);
    QCOMPARE(told->id, 4);
    QCOMPARE(told->status, platform::ole::E_INVALIDARG);
    // In a failed return the value field carries the message for the user.
    QVERIFY2(told->value.toString().startsWith(QStringLiteral("Кол-во попыток")),
             qPrintable(told->value.toString()));
    // Told once; the write before the failure took effect, the one after it did not.
    raw.send(Call(5, slotGetAnswerDelay, {}));
    const auto after = raw.waitFor(Kind::Return);
    QVERIFY(after);
    QCOMPARE(after->id, 5);
    QCOMPARE(after->status, 0);
    QCOMPARE(after->value.toInt(), 300);
    // The first answer was the call's (in order, one for a one-way write would have come before it), and
    // no other came.
    QVERIFY(std::none_of(raw.got.begin(), raw.got.end(),
                         [](const platform::wire::Message &m) { return m.kind == Kind::Return; }));
  }

  // Other clients' bursts of calls hold no line past its time: while the server works through megabytes
  // of calls from eight clients, a device that answers soon after the answer time is still silent, and
  // one that answers within it is found. Every burst is served to its end.
  void burstsOfCallsKeepOthersTimes_data() {
    // The device at address 14 answers after 150 ms, which lies between the two times: 60 ms is
    // over before it and 500 ms leaves plenty of room. A change to the device's delay must keep it
    // between them.
    QTest::addColumn<int>("answerDelay");
    QTest::addColumn<int>("result");
    QTest::newRow("answer after the time") << 60 << int(mrNoAnswer);
    QTest::newRow("answer within the time") << 500 << int(mrOk);
  }
  void burstsOfCallsKeepOthersTimes() {
    QFETCH(int, answerDelay);
    QFETCH(int, result);
    constexpr int kBurstClients = 8;
    constexpr int kCallsPerBurst = 60000;
    auto c = openClient();
    QVERIFY(c->open(kPort));
    // A single try, since further tries of 60 ms would stretch the wait towards the device's 150
    // ms and blur the first row.
    c->comp.SetRetries(1);
    c->comp.SetAnswerDelay(answerDelay);
    QByteArray burst;
    // The addresses run from 1 to 200 over and over, all within the accepted range, so no write
    // fails and stops the rest. The last one, i = 59999, sets 1 + 199 = 200.
    for (int i = 0; i < kCallsPerBurst; ++i) {
      Message m = Call(i + 1, slotSetDeviceAddres, {1 + i % 200});
      // One-way calls are not answered, so the test can send a whole burst without reading replies
      // in between.
      m.oneWay = true;
      burst += platform::wire::Encode(m);
    }
    std::vector<std::unique_ptr<RawClient>> bursts;
    for (int i = 0; i < kBurstClients; ++i) {
      bursts.push_back(std::make_unique<RawClient>());
      QVERIFY(bursts.back()->connectTo(socket_));
      // The clients are connected before the timed request goes out, so that only the bursts fall
      // into its answer time.
      QVERIFY(bursts.back()->hello());
    }
    // The figure is a peak, so the difference taken at the end covers the growth since this point,
    // even if the memory has been given back by then.
    [[maybe_unused]] const qint64 peakBefore = PeakKiB(server_.process.processId());
    QVERIFY(peakBefore > 0);
    c->comp.SetDeviceAddres(14);
    const qsizetype before = c->of(0).size();
    // Once the call returns, the request is on the line.
    c->comp.GetDeviceName(0);
    for (auto &b : bursts) b->sendBytes(burst);
    // The limit is generous because only the result matters here: the server measures the answer
    // time, not the test.
    QVERIFY(c->recorded.waitUntil([&] { return c->of(0).size() > before; }, 30000));
    QCOMPARE(int(c->of(0).last().result), result);
    for (auto &b : bursts) {
      // Calls of one connection are handled in order, so this answer comes after the whole burst.
      // A failed write would be told here instead of S_OK, and the value must be 200, the last
      // address written.
      b->send(Call(kCallsPerBurst + 1, slotGetDeviceAddres, {}));
      const auto r = b->waitFor(Kind::Return, 30000);
      QVERIFY(r);
      QCOMPARE(r->status, platform::ole::S_OK);
      QCOMPARE(r->value.toInt(), 1 + (kCallsPerBurst - 1) % 200);
    }
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer holds freed memory back, so its peak says nothing here
    // Read as handled, not ahead: the server's peak memory grew by far less than the bursts' bytes.
    const qint64 grown = PeakKiB(server_.process.processId()) - peakBefore;
    qInfo() << "the server's peak memory grew by" << grown << "KiB for" << burst.size() * kBurstClients / 1024
            << "KiB of calls";
    // Both sides are in KiB, and the limit is a quarter of what was sent. With bursts of 4 MiB,
    // eight clients send 32768 KiB and the server may grow by less than 8192.
    QVERIFY2(grown < burst.size() * kBurstClients / 1024 / 4, qPrintable(QString::number(grown)));
#endif
  }

  void vanishingLine() {
    MbsimProcess sim;
    QVERIFY2(sim.start({"--port", kVanishingPort, "--speed", "19200", "1:2b:name=A B C"}),
             qPrintable(sim.error()));
    QCOMPARE(sim.portName(), kVanishingPort);
    auto c = openClient();
    QVERIFY(c->open(kVanishingPort));
    QCOMPARE(c->name(1).value.toString(), QStringLiteral("A B C"));
    // Takes the far end of the line away while the channel is open and no request is waiting. The
    // server has to notice this by itself and tell the client.
    sim.stop();
    QTRY_COMPARE_WITH_TIMEOUT(c->changes.size(), 2, 15000);
    QCOMPARE(c->changes.last(), false);
    QVERIFY(!c->comp.Connected());
  }

  // Last: the shared server leaves on SIGTERM, cleanly and without its socket.
  void stopsCleanlyOnSignal() {
    // From here on no server is running, and out holds the output of the whole run.
    server_.stop();
    QCOMPARE(server_.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(server_.process.exitCode(), 0);
    // The exit code is not enough, as an undefined behaviour report can be printed while the
    // process still ends with 0. The output is searched for such reports as well.
    QVERIFY2(!server_.out.contains("Sanitizer") && !server_.out.contains("runtime error"),
             server_.out.right(4000).constData());
    QVERIFY(!QFileInfo::exists(socket_));
  }
};

// Runs the tests under a QCoreApplication, which gives them the event loop they need without a
// display.
QTEST_GUILESS_MAIN(TestQuornaSrv)
#include "tst_quornasrv.moc"
