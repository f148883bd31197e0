/*
 * Runs the simulator as a separate process and talks to it through its port as a master would.
 * MbsimProcess starts the program and holds its output and exit code, ResolvePort looks up the COM
 * name, and Line opens the device path to exchange raw frames. The tests cover answers, line
 * speed, timing, stop signals, a killed simulator and bad arguments. Each one runs in its own
 * TestEnv, made before it and dropped after it, so port names left by one do not reach the next.
 */
#include <Crc.h>
#include <Frames.h>
#include <MbsimProcess.h>
#include <SerialComm.h>
#include <TestEnv.h>

#include <QElapsedTimer>
#include <QtTest>

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <memory>

using platform::serialcomm::ResolvePort;
using platform::serialcomm::SimulatorLinkDir;

namespace {

// The master's end of a simulated line, opened as a serial port would be.
class Line {
 public:
  explicit Line(const QString &path) {
    // O_NOCTTY keeps the line from becoming the test's controlling terminal. O_NONBLOCK lets a
    // read with nothing waiting return at once, which is what ends the loop in received().
    fd_ = open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  }
  ~Line() {
    if (fd_ >= 0) close(fd_);
  }
  bool isOpen() const { return fd_ >= 0; }
  bool setSpeed(speed_t speed) {
    termios t{};
    if (tcgetattr(fd_, &t) != 0) return false;
    // Raw mode is needed for binary frames: otherwise the terminal layer could echo, translate or
    // hold back bytes.
    cfmakeraw(&t);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return tcsetattr(fd_, TCSANOW, &t) == 0;
  }
  bool send(const QByteArray &frame) {
    // A partial write counts as a failure, since the rest is not sent later.
    return write(fd_, frame.constData(), static_cast<std::size_t>(frame.size())) == frame.size();
  }
  // Everything that arrived so far, added to what came before.
  const QByteArray &received() {
    char buf[512];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) received_.append(buf, static_cast<int>(n));
    return received_;
  }
  // Forgets only what was already collected; bytes still waiting in the descriptor turn up at the
  // next received().
  void clear() { received_.clear(); }

 private:
  int fd_ = -1;
  QByteArray received_;
};

}  // namespace

class TestMbsimProgram : public QObject {
  Q_OBJECT

 private:
  // Starts mbsim and waits for its ready line; null (and the reason in the log) when it did not get ready.
  static std::unique_ptr<MbsimProcess> start(const QStringList &args) {
    auto p = std::make_unique<MbsimProcess>();
    if (p->start(args)) return p;
    qWarning().noquote() << p->error();
    return nullptr;
  }

 private Q_SLOTS:
  // Qt Test calls this before every test function and data row, and cleanup() after it. The
  // processes are locals of the tests, so they are gone before their environment is.
  void init() { env_ = std::make_unique<TestEnv>(); }
  void cleanup() { env_.reset(); }

  void answersIdentification() {
    auto p = start({"--port", "COM5", "--speed", "19200", "1:2b:name=Acme Pump 2.01", "2:11:name=Meter"});
    QVERIFY(p);
    QCOMPARE(p->portName(), QStringLiteral("COM5"));
    const auto entry = ResolvePort("COM5");
    QVERIFY(entry);
    QCOMPARE(entry->devicePath, p->devicePath());
    QVERIFY(entry->isVirtual);
    QVERIFY2(entry->description.contains("Acme Pump 2.01"), qPrintable(entry->description));

    Line line(p->devicePath());
    QVERIFY(line.isOpen());
    QVERIFY(line.setSpeed(B19200));
    QVERIFY(line.send(modbus::WithCrc(QByteArray::fromHex("012b0e0100"))));
    const QByteArray expected =
        modbus::WithCrc(QByteArray::fromHex("012b0e0181000003"
                                            "000441636d65"
                                            "010450756d70"
                                            "0204322e3031"));
    // received() is called again on each try and adds to what it has, so an answer may arrive in
    // pieces. The comparison below then also catches surplus bytes that came with it.
    QTRY_VERIFY_WITH_TIMEOUT(line.received().size() >= expected.size(), 5000);
    QCOMPARE(modbus::ToHex(line.received()), modbus::ToHex(expected));
    QVERIFY(modbus::CrcOk(line.received()));

    // Without this the second answer would be appended to the first and the comparison would fail.
    line.clear();
    QVERIFY(line.send(modbus::WithCrc(QByteArray::fromHex("022b0e0100"))));
    // Device 2 has style 11, so it refuses function 0x2B with exception 01. This also shows that
    // both devices answer on the one port.
    const QByteArray refused = modbus::WithCrc(QByteArray::fromHex("02ab01"));
    QTRY_VERIFY_WITH_TIMEOUT(line.received().size() >= refused.size(), 5000);
    QCOMPARE(modbus::ToHex(line.received()), modbus::ToHex(refused));

    QVERIFY(p->stop(SIGTERM));
  }

  void wrongSpeedIsSilent() {
    auto p = start({"--port", "COM6", "--speed", "9600", "1:2b"});
    QVERIFY(p);
    Line line(p->devicePath());
    QVERIFY(line.setSpeed(B19200));
    const QByteArray request = modbus::WithCrc(QByteArray::fromHex("010300000001"));
    QVERIFY(line.send(request));
    // Silence can only be waited for: a short deadline for this one negative check.
    QTest::qWait(300);
    QVERIFY(line.received().isEmpty());
    // At the line's speed the same request is answered once: the first was dropped, not held back.
    QVERIFY(line.setSpeed(B9600));
    QVERIFY(line.send(request));
    const QByteArray answer = modbus::WithCrc(QByteArray::fromHex("0103020000"));
    QTRY_VERIFY_WITH_TIMEOUT(line.received().size() >= answer.size(), 5000);
    QCOMPARE(modbus::ToHex(line.received()), modbus::ToHex(answer));
    QVERIFY(p->stop(SIGTERM));
  }

  void wireTime() {
    auto p = start({"--port", "COM8", "--speed", "1200", "--wire-time", "1:2b"});
    QVERIFY(p);
    Line line(p->devicePath());
    QVERIFY(line.setSpeed(B1200));
    const QByteArray request = modbus::WithCrc(QByteArray::fromHex("010300000001"));
    const QByteArray answer = modbus::WithCrc(QByteArray::fromHex("0103020000"));
    QElapsedTimer clock;
    // Started before sending, so the measured time includes the whole wait and can only come out
    // longer than the simulator's own.
    clock.start();
    QVERIFY(line.send(request));
    QTRY_VERIFY_WITH_TIMEOUT(line.received().size() >= answer.size(), 5000);
    // 8 + 7 characters and the 3.5 quiet ones, of 10 bits at 1200 baud, are 154.2 ms on a real line;
    // never sooner here.
    QVERIFY2(clock.nsecsElapsed() >= 154166000, qPrintable(QString::number(clock.nsecsElapsed())));
    QCOMPARE(modbus::ToHex(line.received()), modbus::ToHex(answer));
    QVERIFY(p->stop(SIGTERM));
  }

  void stopSignal_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
  }
  void stopSignal() {
    QFETCH(int, signal);
    auto p = start({"--port", "COM7", "1:2b"});
    QVERIFY(p);
    QVERIFY(QFileInfo(SimulatorLinkDir() + "/COM7").isSymLink());
    QVERIFY(p->stop(signal));
    // A normal exit shows that the program handled the signal and ended by itself; a process
    // killed by it would be reported as crashed.
    QCOMPARE(p->exitStatus(), QProcess::NormalExit);
    QCOMPARE(p->exitCode(), 0);
    // isSymLink looks at the link itself. exists() follows it and would also report false for a
    // link left pointing at a device that is gone.
    QVERIFY(!QFileInfo(SimulatorLinkDir() + "/COM7").isSymLink());
    QVERIFY(!QFileInfo::exists(SimulatorLinkDir() + "/COM7.lock"));
    QVERIFY(!ResolvePort("COM7"));
  }

  void killedSimulatorIsGone() {
    auto p = start({"--port", "COM9", "1:2b"});
    QVERIFY(p);
    QVERIFY(ResolvePort("COM9"));
    // A second simulator may not take a live one's name.
    MbsimProcess second;
    // The address differs from the first simulator's, so only the port name can be the reason for
    // the refusal.
    QVERIFY(!second.start({"--port", "COM9", "2:2b"}));
    QVERIFY(second.waitEnded());
    // A name already in use ends with 1, while arguments that are wrong in themselves end with 2,
    // as badArguments checks.
    QCOMPARE(second.exitCode(), 1);
    QVERIFY2(second.log().contains("COM9"), "no reason given");

    // SIGKILL cannot be caught, so the program gets no chance to remove its link.
    QVERIFY(p->stop(SIGKILL));
    QVERIFY(QFileInfo(SimulatorLinkDir() + "/COM9").isSymLink());  // left behind by the kill
    // The lookup finds no live simulator and clears the stale link, as the next line shows. The
    // check that the link was left behind therefore has to come before it.
    QVERIFY(!ResolvePort("COM9"));
    QVERIFY(!QFileInfo(SimulatorLinkDir() + "/COM9").isSymLink());
    // The name is free for the next one.
    auto again = start({"--port", "COM9", "1:2b"});
    QVERIFY(again);
    QVERIFY(ResolvePort("COM9"));
    QVERIFY(again->stop(SIGTERM));
  }

  void badArguments_data() {
    QTest::addColumn<QStringList>("args");
    QTest::newRow("no port") << QStringList{"1:2b"};
    QTest::newRow("port not COMn") << QStringList{"--port", "/dev/ttyS0", "1:2b"};
    QTest::newRow("port 256") << QStringList{"--port", "COM256", "1:2b"};
    QTest::newRow("odd speed") << QStringList{"--port", "COM5", "--speed", "12345", "1:2b"};
    QTest::newRow("bad device") << QStringList{"--port", "COM5", "1:xx"};
    // An address may be used once per line, even if the styles differ.
    QTest::newRow("same address twice") << QStringList{"--port", "COM5", "1:2b", "1:11"};
  }
  void badArguments() {
    QFETCH(QStringList, args);
    MbsimProcess p;
    QVERIFY(!p.start(args));
    // start() only reports that no ready line came; the exit code is read once the process has
    // ended.
    QVERIFY(p.waitEnded());
    QCOMPARE(p.exitCode(), 2);
    // The reason goes to the log and standard output stays empty, so a reader waiting there for
    // the ready line is not misled.
    QVERIFY(p.output().isEmpty());
    QVERIFY(!p.log().isEmpty());
    QVERIFY(!QFileInfo(SimulatorLinkDir() + "/COM5").isSymLink());
  }

  void help() {
    MbsimProcess p;
    // Help prints no ready line, so start() fails here too, yet the exit code is 0 and the text is
    // on standard output.
    QVERIFY(!p.start({"--help"}));
    QVERIFY(p.waitEnded());
    QCOMPARE(p.exitCode(), 0);
    const QByteArray &text = p.output();
    for (const char *word : {"--port", "--speed", "--wire-time", "ADDR:STYLE", "split-objects", "late=MS"})
      QVERIFY2(text.contains(word), word);
  }

 private:
  std::unique_ptr<TestEnv> env_;
};

QTEST_GUILESS_MAIN(TestMbsimProgram)
#include "tst_mbsim_program.moc"
