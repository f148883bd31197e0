// Runs inside the virtual machine of tests/vm/run-vm: the component and the build's server on the kernel's
// own serial drivers (8250 on ttyS1, ftdi_sio on ttyUSB0), each line bridged to a simulator on the host.
// The host's simulators answer at 19200 only: address 1 with a name, the others are silent.

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <memory>

#include "ClassReg.h"
#include "OleServer.h"
#include "QuornaSrvComp.h"
#include "TestEnv.h"

using namespace QuornaSrv_TLB;
using QuornaSrvComp::TMBComMaster;

namespace {

constexpr int kSpeed = 19200;
constexpr int kOtherSpeed = 9600;
constexpr int kDeadlineMs = 15000;
const QString kDeviceName = QStringLiteral("Acme Pump PX-200 2.01");

struct Exchange {
  std::int32_t qid;
  QString value;
  std::uint32_t result;
};

// One channel of the component with what its notifications said.
struct Channel {
  TMBComMaster comp;
  QList<bool> states;
  QList<Exchange> exchanges;

  explicit Channel(const QString &port) {
    comp.SetOnChangeConnected([this](TMBComMaster &, bool c) { states.append(c); });
    comp.SetOnExchange([this](TMBComMaster &, std::int32_t qid, std::int32_t, std::int32_t, const QVariant &v,
                              std::uint32_t r) {
      exchanges.append({qid, v.toString(), r});
    });
    comp.SetComPort(port);
    comp.SetParity(paNone);
    comp.SetRetries(1);
    comp.SetAnswerDelay(300);
  }
  // Opens at the speed and waits for the channel's notification; its state.
  bool open(int speed, TxLinkType link = ltRS232) {
    comp.SetComSpeed(speed);
    comp.SetLinkType(link);
    const qsizetype before = states.size();
    comp.SetConnected(true);
    if (!QTest::qWaitFor([&] { return states.size() > before; }, kDeadlineMs)) return false;
    return states.last();
  }
  // Closes and waits for the channel's notification; true when it said closed.
  bool close() {
    const qsizetype before = states.size();
    comp.SetConnected(false);
    return QTest::qWaitFor([&] { return states.size() > before; }, kDeadlineMs) && !states.last();
  }
  // Asks the address for its name; the result of its one exchange, or -1 when none came in time.
  int askName(int address, QString *name = nullptr) {
    comp.SetDeviceAddres(address);
    const std::int32_t qid = ++lastQid;
    comp.GetDeviceName(qid);
    if (!QTest::qWaitFor([&] { return !exchanges.isEmpty() && exchanges.last().qid == qid; }, kDeadlineMs))
      return -1;
    if (name) *name = exchanges.last().value;
    return int(exchanges.last().result);
  }
  std::int32_t lastQid = 0;
};

QString ReadSys(const QString &path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("<unreadable %1>").arg(path);
  return QString::fromLatin1(f.readAll()).trimmed();
}

// Unbuffered: the kernel's answer to the write is the result.
bool WriteSys(const QString &path, const QByteArray &text) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Unbuffered) && f.write(text) == text.size();
}

// The driver's flags as another program opening the port would find them; -1 when it cannot be asked.
int DriverFlags(const QString &device) {
  const int fd = ::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  serial_struct ss{};
  const int r = ::ioctl(fd, TIOCGSERIAL, &ss);
  ::close(fd);
  return r == 0 ? ss.flags : -1;
}

// The USB device (such as "1-1") that holds the tty.
QString UsbDeviceOf(const QString &tty) {
  // .../usb1/1-1/1-1:1.0/ttyUSB0: the port, its interface, its device.
  const QString port = QFileInfo(QStringLiteral("/sys/class/tty/%1/device").arg(tty)).canonicalFilePath();
  return QFileInfo(QFileInfo(QFileInfo(port).path()).path()).fileName();
}

}  // namespace

class TestVmGuest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TestEnv> env_;
  QProcess server_;

  void lines() {
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("device");
    // Named away from the guest's own UARTs: COM1 and COM2 are its ttyS0 (the console) and ttyS1.
    QTest::newRow("8250") << "COM5"
                          << "/dev/ttyS1";
    QTest::newRow("ftdi_sio") << "COM6"
                              << "/dev/ttyUSB0";
  }

 private Q_SLOTS:
  void initTestCase() {
    env_ = std::make_unique<TestEnv>();
    platform::classreg::Registration reg;
    reg.version = QStringLiteral("1.3");
    reg.localServer = TestEnv::program(QStringLiteral("quornasrv/quornasrv"));
    QVERIFY2(QFileInfo(reg.localServer).isExecutable(), qPrintable(reg.localServer));
    QString error;
    QVERIFY2(platform::classreg::WriteUser(CLASS_MBComMaster, reg, &error), qPrintable(error));
    // One server for every case, started here: its temporary folder is the guest's /tmp, read-only (the
    // host's root over 9p), so /run/lock is the one lock folder it can use.
    QProcessEnvironment serverEnv = QProcessEnvironment::systemEnvironment();
    serverEnv.insert(QStringLiteral("TMPDIR"), QStringLiteral("/tmp"));
    server_.setProcessEnvironment(serverEnv);
    server_.setProcessChannelMode(QProcess::ForwardedChannels);
    QStringList serverArgs;
    if (qEnvironmentVariableIsSet("LINTARO_VM_VERBOSE")) serverArgs << QStringLiteral("--verbose");
    server_.start(reg.localServer, serverArgs);
    QVERIFY2(server_.waitForStarted(kDeadlineMs), qPrintable(server_.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(platform::ole::LocalServerSocketPath()), kDeadlineMs);
    const QString ports = env_->configHome() + QStringLiteral("/Quorna/ports");
    QVERIFY(QDir().mkpath(ports));
    QVERIFY(QFile::link(QStringLiteral("/dev/ttyS1"), ports + QStringLiteral("/COM5")));
    QVERIFY(QFile::link(QStringLiteral("/dev/ttyUSB0"), ports + QStringLiteral("/COM6")));
    QVERIFY2(QFileInfo::exists(QStringLiteral("/dev/ttyS1")), "no guest UART ttyS1");
    // The adapter is enumerated while the guest starts up.
    QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo::exists(QStringLiteral("/dev/ttyUSB0")), "no FTDI adapter ttyUSB0",
                              kDeadlineMs);
  }

  void cleanupTestCase() {
    server_.terminate();
    QVERIFY(server_.waitForFinished(kDeadlineMs));
    QCOMPARE(server_.exitCode(), 0);
  }

  // The speed reaches the host's line through the driver: the device answers at its own speed only.
  // Parity is a real setting on these drivers (a pseudo-terminal has none): it must be taken, not skipped.
  void foundAtItsSpeed_data() {
    QTest::addColumn<QString>("port");
    QTest::addColumn<int>("parity");
    QTest::newRow("8250, no parity") << "COM5" << int(paNone);
    QTest::newRow("8250, even parity") << "COM5" << int(paEven);
    QTest::newRow("ftdi_sio, no parity") << "COM6" << int(paNone);
    QTest::newRow("ftdi_sio, odd parity") << "COM6" << int(paOdd);
  }
  void foundAtItsSpeed() {
    QFETCH(QString, port);
    QFETCH(int, parity);
    Channel ch(port);
    ch.comp.SetParity(TxParity(parity));
    QVERIFY2(ch.open(kSpeed), qPrintable(ch.comp.ChannelFailure()));
    QString name;
    QCOMPARE(ch.askName(1, &name), int(mrOk));
    QCOMPARE(name, kDeviceName);
    QCOMPARE(ch.askName(2), int(mrNoAnswer));
    QVERIFY(ch.close());
    QVERIFY2(ch.open(kOtherSpeed), qPrintable(ch.comp.ChannelFailure()));
    QCOMPARE(ch.askName(1), int(mrNoAnswer));
    QVERIFY(ch.close());
  }

  // ftdi_sio holds received bytes for its latency timer (16 ms) unless the low-latency flag is set; the
  // server sets it while it holds the port and gives the driver its flags back at close.
  void lowLatencyWhileOpen() {
    const QString timer = QStringLiteral("/sys/class/tty/ttyUSB0/device/latency_timer");
    // The emulated adapter starts at 0 ms; the driver's own default is what a real one has.
    QVERIFY(WriteSys(timer, "16"));
    const QString before = ReadSys(timer);
    QCOMPARE(before, QStringLiteral("16"));
    const int flagsBefore = DriverFlags(QStringLiteral("/dev/ttyUSB0"));
    QVERIFY(flagsBefore >= 0);
    QVERIFY(!(flagsBefore & static_cast<int>(ASYNC_LOW_LATENCY)));
    Channel ch(QStringLiteral("COM6"));
    QVERIFY2(ch.open(kSpeed), qPrintable(ch.comp.ChannelFailure()));
    QCOMPARE(ReadSys(timer), QStringLiteral("1"));
    QCOMPARE(ch.askName(1), int(mrOk));
    QVERIFY(ch.close());
    QCOMPARE(ReadSys(timer), before);
    QCOMPARE(DriverFlags(QStringLiteral("/dev/ttyUSB0")), flagsBefore);
    // The 8250 has no such timer and is left as it is.
    const int uartBefore = DriverFlags(QStringLiteral("/dev/ttyS1"));
    Channel uart(QStringLiteral("COM5"));
    QVERIFY2(uart.open(kSpeed), qPrintable(uart.comp.ChannelFailure()));
    QVERIFY(uart.close());
    QCOMPARE(DriverFlags(QStringLiteral("/dev/ttyS1")), uartBefore);
  }

  // With no lock folder the port cannot be opened; the reason says so, and the port opens once it is back.
  void openFailureReason_data() { lines(); }
  void openFailureReason() {
    QFETCH(QString, port);
    QFETCH(QString, device);
    const QString lockDir = QStringLiteral("/run/lock");
    QVERIFY(QDir(lockDir).removeRecursively());
    Channel ch(port);
    const bool opened = ch.open(kSpeed);
    QVERIFY(QDir().mkpath(lockDir));
    const QString reason = ch.comp.ChannelFailure();
    qInfo("reason: %s", qPrintable(reason));
    QVERIFY2(!opened, "opened without a lock folder");
    QVERIFY2(reason.contains(device), qPrintable(reason));
    QVERIFY2(reason.contains(QStringLiteral("lock"), Qt::CaseInsensitive), qPrintable(reason));
    QVERIFY2(ch.open(kSpeed), qPrintable(ch.comp.ChannelFailure()));
    QVERIFY(ch.comp.ChannelFailure().isEmpty());
    QCOMPARE(ch.askName(1), int(mrOk));
    // Closed here, so the next case meets no lock file of this one.
    QVERIFY(ch.close());
  }

  // Neither driver has an RS-485 mode (they answer ENOTTY): the request is no error, the line works.
  void rs485Refused_data() { lines(); }
  void rs485Refused() {
    QFETCH(QString, port);
    Channel ch(port);
    QVERIFY2(ch.open(kSpeed, ltRS485), qPrintable(ch.comp.ChannelFailure()));
    QVERIFY(ch.comp.ChannelFailure().isEmpty());
    QCOMPARE(ch.askName(1), int(mrOk));
    // Closed here, so the next case meets no lock file of this one.
    QVERIFY(ch.close());
  }

  // The adapter unbound while a request waits: the request cannot be sent, the channel closes with its
  // reason, and once the adapter is back the port opens and answers again.
  void adapterRemovedInUse() {
    const QString usb = UsbDeviceOf(QStringLiteral("ttyUSB0"));
    QVERIFY2(QFileInfo::exists(QStringLiteral("/sys/bus/usb/drivers/usb/%1").arg(usb)), qPrintable(usb));
    Channel ch(QStringLiteral("COM6"));
    ch.comp.SetAnswerDelay(5000);
    QVERIFY2(ch.open(kSpeed), qPrintable(ch.comp.ChannelFailure()));
    ch.comp.SetDeviceAddres(2);
    ch.comp.GetDeviceName(77);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(WriteSys(QStringLiteral("/sys/bus/usb/drivers/usb/unbind"), usb.toLatin1()));
    QTRY_VERIFY_WITH_TIMEOUT(!ch.exchanges.isEmpty(), kDeadlineMs);
    qInfo("request ended after %lld ms with %u", clock.elapsed(), ch.exchanges.last().result);
    QTRY_COMPARE_WITH_TIMEOUT(ch.states, (QList<bool>{true, false}), kDeadlineMs);
    qInfo("channel closed after %lld ms", clock.elapsed());
    QCOMPARE(ch.exchanges.last().qid, 77);
    QCOMPARE(ch.exchanges.last().result, std::uint32_t(mrCannotSend));
    qInfo("reason: %s", qPrintable(ch.comp.ChannelFailure()));
    QVERIFY(!ch.comp.ChannelFailure().isEmpty());
    QVERIFY(WriteSys(QStringLiteral("/sys/bus/usb/drivers/usb/bind"), usb.toLatin1()));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(QStringLiteral("/dev/ttyUSB0")), kDeadlineMs);
    ch.comp.SetAnswerDelay(300);
    QVERIFY2(ch.open(kSpeed), qPrintable(ch.comp.ChannelFailure()));
    QCOMPARE(ch.askName(1), int(mrOk));
    QVERIFY(ch.close());
  }
};

QTEST_GUILESS_MAIN(TestVmGuest)
#include "tst_vm_guest.moc"
