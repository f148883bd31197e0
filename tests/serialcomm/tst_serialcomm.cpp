/*
 * Checks how COM names are given to devices and looked up again. The pure rules (name syntax,
 * numbering, merging, telling a UART) are fed from tables; the rest makes real links in the user's
 * and the simulators' folders and calls EnumeratePorts and ResolvePort on them. Each case and each
 * table row gets a fresh TestEnv from init, so links do not leak from one to the next. The
 * machine's own serial ports may still appear in an enumeration, so those cases look for
 * particular names or paths and do not compare whole lists.
 */
#include <Error.h>
#include <Gateways.h>
#include <Pty.h>
#include <SerialComm.h>
#include <TestEnv.h>
#include <Thrown.h>

#include <QDir>
#include <QFile>
#include <QtTest>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>

using namespace platform::serialcomm;

namespace {

// Root reads every folder; for the permission case it gives up the capabilities that allow that while
// the case runs.
class WithoutDacOverride {
 public:
  // Clears the two bits in the effective set alone. They stay in the permitted set, which is what
  // lets the destructor raise them again. Without privileges the bits are already clear and the
  // call changes nothing.
  WithoutDacOverride() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    // Version 3 of the interface fills two structures of 32 capabilities each. Both bits cleared
    // below have numbers under 32, so they are in the first.
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = syscall(SYS_capset, &header_, reduced) == 0;
  }
  // Runs on an early return from a failed check too, so later cases get their rights back.
  ~WithoutDacOverride() {
    if (active_) syscall(SYS_capset, &header_, saved_);
  }

 private:
  // The zeroed pid means the calling thread.
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  // True once the reduced set is in force; after a failed capget or capset there is nothing to put
  // back.
  bool active_ = false;
};

// The result points into the given vector and is valid as long as that vector lives. With a
// temporary list it may be compared with null but not followed.
const PortEntry *Find(const std::vector<PortEntry> &ports, const QString &name) {
  for (const PortEntry &p : ports)
    if (p.name == name) return &p;
  return nullptr;
}

// The device serves as both path and description, as a user's link is expected to be listed.
PortEntry Link(int number, const QString &device) {
  return PortEntry{ComName(number), number, device, true, device, {}};
}

PortEntry GatewayAt(int number, const QString &host) {
  Gateway g;
  g.kind = Gateway::Kind::Rfc2217;
  g.host = host;
  g.port = 4001;
  return GatewayPort(number, g);
}

}  // namespace

// QTest columns store their values in QVariant, which needs these types declared.
Q_DECLARE_METATYPE(std::vector<QString>)
Q_DECLARE_METATYPE(std::vector<int>)
Q_DECLARE_METATYPE(std::vector<PortEntry>)
Q_DECLARE_METATYPE(std::vector<SystemPort>)

class TestSerialComm : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Runs before each table row as well as each plain case. The user's link folder is made here
  // because the cases put links straight into it; the simulators' folder is left to those that
  // need it.
  void init() {
    env_ = std::make_unique<TestEnv>();
    QVERIFY(QDir().mkpath(UserLinkDir()));
  }
  void cleanup() { env_.reset(); }

  void comNumber_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("number");  // -1: not a port name
    QTest::newRow("COM0") << "COM0" << 0;
    QTest::newRow("COM1") << "COM1" << 1;
    // 255 is the highest number and 256 the first one refused.
    QTest::newRow("COM255") << "COM255" << 255;
    QTest::newRow("COM256") << "COM256" << -1;
    QTest::newRow("COM1000") << "COM1000" << -1;
    QTest::newRow("COMx") << "COMx" << -1;
    QTest::newRow("COM") << "COM" << -1;
    // One port has one spelling. COM05 would otherwise name the same port as COM5 and break the
    // way back through ComName.
    QTest::newRow("leading zero") << "COM05" << -1;
    QTest::newRow("lower case") << "com5" << -1;
    QTest::newRow("sign") << "COM+5" << -1;
    QTest::newRow("space") << "COM 5" << -1;
    QTest::newRow("trailing") << "COM5x" << -1;
    QTest::newRow("path") << "../COM5" << -1;
    // Lock files lie next to the simulators' links, so their names must not pass for ports.
    QTest::newRow("lock file") << "COM5.lock" << -1;
    // U+0665 is a digit to Unicode-aware checks such as QChar::isDigit, but only 0 to 9 count in a
    // port name.
    QTest::newRow("other digits") << QString::fromUtf8("COM\u0665") << -1;
  }
  void comNumber() {
    QFETCH(QString, name);
    QFETCH(int, number);
    const auto n = ComNumber(name);
    QCOMPARE(n.value_or(-1), number);
    // An accepted name must come back unchanged from its number.
    if (n) QCOMPARE(ComName(*n), name);
  }

  void numbering_data() {
    QTest::addColumn<std::vector<QString>>("names");
    QTest::addColumn<std::vector<int>>("taken");
    QTest::addColumn<std::vector<int>>("numbers");
    // A ttyS port prefers its own index plus one, so ttyS0 becomes COM1 and ttyS3 COM4.
    QTest::newRow("ttyS0") << std::vector<QString>{"ttyS0"} << std::vector<int>{} << std::vector<int>{1};
    QTest::newRow("ttyS3 keeps COM4")
        << std::vector<QString>{"ttyS3"} << std::vector<int>{} << std::vector<int>{4};
    // COM4 is taken, so ttyS3 loses its own number and gets the lowest free one: 1 went to ttyS0,
    // which leaves 2.
    QTest::newRow("ttyS3 with COM4 linked")
        << std::vector<QString>{"ttyS0", "ttyS3"} << std::vector<int>{4} << std::vector<int>{1, 2};
    // The results stand in the order of the input, while the numbers are given in name order:
    // ttyACM0 sorts first and gets 1, so the list reads 2, 1.
    QTest::newRow("USB and ACM in name order")
        << std::vector<QString>{"ttyUSB0", "ttyACM0"} << std::vector<int>{} << std::vector<int>{2, 1};
    QTest::newRow("UART first whatever the order") << std::vector<QString>{"ttyUSB0", "ttyS0", "ttyS1"}
                                                   << std::vector<int>{} << std::vector<int>{3, 1, 2};
    QTest::newRow("others skip taken numbers")
        << std::vector<QString>{"ttyUSB0", "ttyUSB1"} << std::vector<int>{1, 3} << std::vector<int>{2, 4};
    // UART ports choose first. ttyS1 claims 2, and ttyACM0 then takes the free 1.
    QTest::newRow("others avoid UART numbers")
        << std::vector<QString>{"ttyACM0", "ttyS1"} << std::vector<int>{} << std::vector<int>{1, 2};
    // Digits compare as numbers: ttyUSB2 comes before ttyUSB10, where a plain string order would
    // swap them.
    QTest::newRow("natural order") << std::vector<QString>{"ttyUSB10", "ttyUSB2", "rfcomm0"}
                                   << std::vector<int>{} << std::vector<int>{3, 2, 1};
    QTest::newRow("ttyS254 is COM255")
        << std::vector<QString>{"ttyS254"} << std::vector<int>{} << std::vector<int>{255};
    // Index 255 would need COM256, which does not exist, so this port is numbered like the others:
    // 1 is taken and it gets 2.
    QTest::newRow("ttyS255 has no own number")
        << std::vector<QString>{"ttyS255"} << std::vector<int>{1} << std::vector<int>{2};
    QTest::newRow("COM0 is never given")
        << std::vector<QString>{"ttyUSB0"} << std::vector<int>{} << std::vector<int>{1};
    // With 1 to 254 taken, the first adapter gets 255 and the second -1, which stands for no
    // number left.
    std::vector<int> all;
    for (int n = 1; n <= 254; ++n) all.push_back(n);
    QTest::newRow("one number left") << std::vector<QString>{"ttyUSB0", "ttyUSB1"} << all
                                     << std::vector<int>{255, -1};
  }
  void numbering() {
    QFETCH(std::vector<QString>, names);
    QFETCH(std::vector<int>, taken);
    QFETCH(std::vector<int>, numbers);
    QCOMPARE(NumberSystemPorts(names, std::set<int>(taken.begin(), taken.end())), numbers);
  }

  void merge_data() {
    QTest::addColumn<std::vector<PortEntry>>("user");
    QTest::addColumn<std::vector<PortEntry>>("gateways");
    QTest::addColumn<std::vector<PortEntry>>("simulators");
    QTest::addColumn<std::vector<SystemPort>>("system");
    QTest::addColumn<QStringList>("expected");  // "COMn=device" in number order
    const SystemPort s0{"ttyS0", "/dev/ttyS0", false, "UART"};
    const SystemPort s3{"ttyS3", "/dev/ttyS3", false, "UART"};
    const SystemPort usb0{"ttyUSB0", "/dev/ttyUSB0", true, "adapter"};
    QTest::newRow("system only") << std::vector<PortEntry>{} << std::vector<PortEntry>{}
                                 << std::vector<PortEntry>{} << std::vector<SystemPort>{usb0, s0}
                                 << QStringList{"COM1=/dev/ttyS0", "COM2=/dev/ttyUSB0"};
    // ttyUSB0 already has a name through the user's link and is not listed a second time. The link
    // holds 4, so ttyS3 moves to 2.
    QTest::newRow("user link COM4 pushes ttyS3")
        << std::vector<PortEntry>{Link(4, "/dev/ttyUSB0")} << std::vector<PortEntry>{}
        << std::vector<PortEntry>{} << std::vector<SystemPort>{s0, s3, usb0}
        << QStringList{"COM1=/dev/ttyS0", "COM2=/dev/ttyS3", "COM4=/dev/ttyUSB0"};
    QTest::newRow("user links COM0 and COM255")
        << std::vector<PortEntry>{Link(255, "/dev/a"), Link(0, "/dev/b")} << std::vector<PortEntry>{}
        << std::vector<PortEntry>{} << std::vector<SystemPort>{}
        << QStringList{"COM0=/dev/b", "COM255=/dev/a"};
    QTest::newRow("user link wins over simulator")
        << std::vector<PortEntry>{Link(5, "/dev/ttyUSB0")} << std::vector<PortEntry>{}
        << std::vector<PortEntry>{Link(5, "/dev/pts/3")} << std::vector<SystemPort>{}
        << QStringList{"COM5=/dev/ttyUSB0"};
    // A simulator's number counts as taken when system ports are numbered, so ttyS0 moves from 1
    // to 2.
    QTest::newRow("simulator takes UART number")
        << std::vector<PortEntry>{} << std::vector<PortEntry>{}
        << std::vector<PortEntry>{Link(1, "/dev/pts/3")} << std::vector<SystemPort>{s0}
        << QStringList{"COM1=/dev/pts/3", "COM2=/dev/ttyS0"};
    // Gateway a loses 5 to the user's link, gateway b keeps 6 against the simulator, and gateway c
    // on 1 pushes ttyS0 to 2.
    QTest::newRow("gateway after user link, before simulator")
        << std::vector<PortEntry>{Link(5, "/dev/ttyUSB0")}
        << std::vector<PortEntry>{GatewayAt(5, "a"), GatewayAt(6, "b"), GatewayAt(1, "c")}
        << std::vector<PortEntry>{Link(6, "/dev/pts/3")} << std::vector<SystemPort>{s0}
        << QStringList{"COM1=rfc2217://c:4001", "COM2=/dev/ttyS0", "COM5=/dev/ttyUSB0",
                       "COM6=rfc2217://b:4001"};
  }
  void merge() {
    QFETCH(std::vector<PortEntry>, user);
    QFETCH(std::vector<PortEntry>, gateways);
    QFETCH(std::vector<PortEntry>, simulators);
    QFETCH(std::vector<SystemPort>, system);
    QFETCH(QStringList, expected);
    QStringList got;
    for (const PortEntry &e : MergePorts(user, gateways, simulators, system)) {
      QCOMPARE(e.name, ComName(e.number));
      got << e.name + QLatin1Char('=') + e.devicePath;
    }
    QCOMPARE(got, expected);
  }

  void localUart_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("usbVendor");
    QTest::addColumn<bool>("local");
    QTest::newRow("ttyS0") << "ttyS0" << false << true;
    QTest::newRow("ttyAMA0") << "ttyAMA0" << false << true;
    // The name alone does not decide: a USB vendor behind a ttyS port makes it an adapter.
    QTest::newRow("ttyS0 behind USB") << "ttyS0" << true << false;
    QTest::newRow("ttyUSB0") << "ttyUSB0" << false << false;
    QTest::newRow("ttyACM0") << "ttyACM0" << false << false;
    QTest::newRow("rfcomm0") << "rfcomm0" << false << false;
    QTest::newRow("pts") << "7" << false << false;
    // The prefix needs a number after it.
    QTest::newRow("ttyS") << "ttyS" << false << false;
  }
  void localUart() {
    QFETCH(QString, name);
    QFETCH(bool, usbVendor);
    QFETCH(bool, local);
    QCOMPARE(IsLocalUart(name, usbVendor), local);
  }

  void userLinks() {
    Pty pty;
    QVERIFY(!pty.path().isEmpty());
    const QString dir = UserLinkDir();
    const auto link = [&](const QString &name, const QString &target) {
      QVERIFY(QFile::link(target, dir + QLatin1Char('/') + name));
    };
    link("COM0", pty.path());
    link("COM255", "/dev/null");
    link("COM256", "/dev/null");
    link("COMx", "/dev/null");
    link("COM05", "/dev/null");
    // The target does not exist, as after pulling out an adapter; such a link is neither listed
    // nor resolved.
    link("COM8", env_->root() + "/unplugged");
    link("COM9", env_->root());  // not a device
    // A valid port name on a plain file instead of a link is passed over.
    QFile plain(dir + "/COM10");
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();

    const std::vector<PortEntry> ports = EnumeratePorts();
    // Strictly rising numbers prove both the order and that no number occurs twice.
    for (std::size_t i = 1; i < ports.size(); ++i) QVERIFY(ports[i - 1].number < ports[i].number);
    const PortEntry *com0 = Find(ports, "COM0");
    QVERIFY(com0);
    QCOMPARE(com0->devicePath, pty.path());
    QCOMPARE(com0->description, pty.path());
    QVERIFY(com0->isVirtual);
    const PortEntry *com255 = Find(ports, "COM255");
    QVERIFY(com255);
    QCOMPARE(com255->devicePath, QStringLiteral("/dev/null"));
    for (const char *absent : {"COM8", "COM9", "COM10"}) QVERIFY2(!Find(ports, absent), absent);
    for (const PortEntry &p : ports) QVERIFY(p.devicePath != env_->root());

    const auto resolved = ResolvePort("COM255");
    QVERIFY(resolved);
    QCOMPARE(resolved->devicePath, QStringLiteral("/dev/null"));
    QCOMPARE(resolved->number, 255);
    // ResolvePort takes port names, so the raw path /dev/null is refused although COM255 leads
    // there.
    for (const char *refused : {"COM256", "COMx", "COM05", "/dev/null", "COM8"})
      QVERIFY2(!ResolvePort(refused), refused);
  }

  void simulatorLink() {
    Pty pty;
    auto link = SimulatorLink::create(12, pty.path(), "Modbus simulator: 1 Acme");
    QVERIFY(SimulatorAlive(12));
    const auto entry = ResolvePort("COM12");
    QVERIFY(entry);
    QCOMPARE(entry->devicePath, pty.path());
    QVERIFY(entry->isVirtual);
    QCOMPARE(entry->description, QStringLiteral("Modbus simulator: 1 Acme"));
    // While the first link object holds number 12, a second one for the same number is refused,
    // even for the same device.
    QVERIFY_THROWS_EXCEPTION(platform::Error, SimulatorLink::create(12, pty.path(), QString()));

    link->remove();
    // Removing the link must end all three views of it: the file, the liveness answer and the name
    // lookup.
    QVERIFY(!QFileInfo::exists(SimulatorLinkDir() + "/COM12"));
    QVERIFY(!SimulatorAlive(12));
    QVERIFY(!ResolvePort("COM12"));
    // The name is free again.
    link = SimulatorLink::create(12, pty.path(), QString());
    QVERIFY(ResolvePort("COM12"));
    // Without a description of its own the port gets the general one.
    QCOMPARE(ResolvePort("COM12")->description, QStringLiteral("Modbus simulator"));
  }

  void simulatorNameOfUserLink() {
    Pty pty;
    QVERIFY(QFile::link(pty.path(), UserLinkDir() + "/COM7"));
    // A user's link reserves its number against simulators, and the refused attempt must not leave
    // a link behind in their folder.
    QVERIFY_THROWS_EXCEPTION(platform::Error, SimulatorLink::create(7, pty.path(), QString()));
    QVERIFY(!QFileInfo::exists(SimulatorLinkDir() + "/COM7"));
  }

  void staleSimulatorLink_data() {
    QTest::addColumn<bool>("withLockFile");
    QTest::newRow("lock left behind") << true;
    QTest::newRow("no lock") << false;
  }
  void staleSimulatorLink() {
    QFETCH(bool, withLockFile);
    // What a killed simulator leaves: its link, now to a pseudo-terminal someone else owns, and an
    // unheld lock.
    Pty reused;
    const QString dir = SimulatorLinkDir();
    QVERIFY(QDir().mkpath(dir));
    // The target is a working device, so the link cannot be judged by whether it opens; the lock
    // nobody holds, or its absence, is what marks it as stale.
    QVERIFY(QFile::link(reused.path(), dir + "/COM3"));
    if (withLockFile) {
      QFile lock(dir + "/COM3.lock");
      QVERIFY(lock.open(QIODevice::WriteOnly));
      lock.write("12345\nModbus simulator\n");
    }
    // Enumerating not only leaves the stale port out but also deletes its link and lock file, as
    // the next two lines check.
    QVERIFY(!Find(EnumeratePorts(), "COM3"));
    // isSymLink looks at the link itself, whereas exists would answer for its target.
    QVERIFY(!QFileInfo(dir + "/COM3").isSymLink());
    QVERIFY(!QFileInfo::exists(dir + "/COM3.lock"));
    // The link is put back because enumerating removed it, so that ResolvePort and SimulatorAlive
    // meet a stale one themselves.
    QVERIFY(QFile::link(reused.path(), dir + "/COM3"));
    QVERIFY(!ResolvePort("COM3"));
    QVERIFY(!SimulatorAlive(3));
  }

  void unreadableFolder_data() {
    QTest::addColumn<bool>("simulatorFolder");
    QTest::addColumn<bool>("fileInstead");
    QTest::newRow("user, no permission") << false << false;
    QTest::newRow("user, a file") << false << true;
    QTest::newRow("simulators, no permission") << true << false;
    QTest::newRow("simulators, a file") << true << true;
  }
  void unreadableFolder() {
    QFETCH(bool, simulatorFolder);
    QFETCH(bool, fileInstead);
    const QString dir = simulatorFolder ? SimulatorLinkDir() : UserLinkDir();
    QDir(dir).removeRecursively();
    // The parent folder has to exist before a file or a folder can be put in place of the link
    // folder.
    QVERIFY(QDir().mkpath(QFileInfo(dir).path()));
    if (fileInstead) {
      QFile f(dir);
      QVERIFY(f.open(QIODevice::WriteOnly));
    } else {
      QVERIFY(QDir().mkpath(dir));
      QVERIFY(QFile::link("/dev/null", dir + "/COM4"));
      // Write permission alone stops both listing the folder and reaching the link in it, so COM4
      // gives an error and not the answer that there is no such port.
      QVERIFY(QFile::setPermissions(dir, QFileDevice::WriteOwner));
    }
    // Has to come after the folder is prepared and before the calls below, which root would
    // otherwise pass.
    WithoutDacOverride reduced;
    const auto e = ThrownBy<platform::Error>([] { EnumeratePorts(); });
    QVERIFY2(e, "no error for an unreadable folder");
    // The error names the folder, so the user can tell which of the two is at fault.
    QVERIFY2(e->text().contains(QDir::toNativeSeparators(dir)), qPrintable(e->text()));
    QVERIFY_THROWS_EXCEPTION(platform::Error, ResolvePort("COM4"));
    // Gives the owner access back so that the folder can be listed and removed afterwards.
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }

  // A user's link names its port by itself: resolving it reads that link alone, not the simulators'
  // folder nor the machine's ports, so a folder it does not need cannot fail it.
  void userLinkResolvedAlone() {
    Pty pty;
    QVERIFY(QDir().mkpath(UserLinkDir()));
    QVERIFY(QFile::link(pty.path(), UserLinkDir() + "/COM6"));
    const QString sims = SimulatorLinkDir();
    QDir(sims).removeRecursively();
    QVERIFY(QDir().mkpath(sims));
    QVERIFY(QFile::setPermissions(sims, QFileDevice::WriteOwner));
    WithoutDacOverride reduced;
    // Shows that the simulators' folder really is unreadable here; otherwise the success of
    // ResolvePort below would prove nothing.
    QVERIFY_THROWS_EXCEPTION(platform::Error, EnumeratePorts());
    const auto entry = ResolvePort("COM6");
    QVERIFY(entry);
    QCOMPARE(entry->devicePath, pty.path());
    QCOMPARE(entry->description, pty.path());
    QVERIFY(entry->isVirtual);
    QFile::setPermissions(sims, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile::remove(UserLinkDir() + "/COM6");
  }

  void missingFoldersAreEmpty() {
    QDir(UserLinkDir()).removeRecursively();
    QDir(SimulatorLinkDir()).removeRecursively();
    const std::vector<PortEntry> ports = EnumeratePorts();
    // Ports of the machine may remain in the list, but none may come from the test's own tree.
    for (const PortEntry &p : ports) QVERIFY(!p.devicePath.startsWith(env_->root()));
  }

 private:
  // Held by pointer so that init can build a new environment and cleanup can end it at a set time.
  std::unique_ptr<TestEnv> env_;
};

QTEST_GUILESS_MAIN(TestSerialComm)
#include "tst_serialcomm.moc"
