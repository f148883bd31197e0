// The server's log and error when a line will not open name the reason the system gives.

#include <QtTest>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "Line.h"
#include "Pty.h"

using namespace quornasrv;

class TestLineOpen : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void goneDevice() {
    LineRegistry registry;
    modbus::LineSettings settings;
    settings.devicePath = QStringLiteral("/dev/lintaro-no-such-line");
    const QString expected =
        QStringLiteral("cannot open /dev/lintaro-no-such-line: the device is gone (unplugged or removed)");
    // Announced before acquire, since QtTest matches only messages logged after this call, and
    // fails the test if the expected text never comes.
    QTest::ignoreMessage(QtInfoMsg, qPrintable(QStringLiteral("line COM7 ") + expected));
    QString error;
    QVERIFY(!registry.acquire(QStringLiteral("COM7"), settings.devicePath, settings, &error));
    QCOMPARE(error, expected);
    // A failed acquire must leave no entry behind, or the registry would count a line that has no
    // device.
    QCOMPARE(registry.openLines(), 0);
  }

  // Another program holds the line in exclusive mode (root is let through, so others only).
  void exclusiveDevice() {
    if (geteuid() == 0)
      QSKIP("exclusive mode does not stop root; the reason itself is tested in tst_portfacts");
    Pty pty;
    QVERIFY(!pty.path().isEmpty());
    const QString path = pty.path();
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    const int holder = open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    QVERIFY(holder >= 0);
    // QVERIFY and QCOMPARE return from the method on failure, so the guard is what closes the
    // descriptor on those paths.
    auto closeHolder = qScopeGuard([holder] { close(holder); });
    // From here on further opens fail with EBUSY, so the holder is opened first and stays open
    // during acquire.
    QCOMPARE(ioctl(holder, TIOCEXCL), 0);
    LineRegistry registry;
    modbus::LineSettings settings;
    settings.devicePath = path;
    const QString expected =
        QStringLiteral("cannot open %1: held by another program in exclusive mode").arg(path);
    QTest::ignoreMessage(QtInfoMsg, qPrintable(QStringLiteral("line COM8 ") + expected));
    QString error;
    QVERIFY(!registry.acquire(QStringLiteral("COM8"), path, settings, &error));
    QCOMPARE(error, expected);
  }
};

QTEST_GUILESS_MAIN(TestLineOpen)
#include "tst_lineopen.moc"
