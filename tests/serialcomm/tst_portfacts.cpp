/*
 * Checks what the port code tells a user about a serial device: which adapter and driver stand
 * behind it, and why it cannot be opened. Device facts are read from a made-up sysfs and /dev tree
 * in a temporary folder, and access texts are built from hand-filled AccessFacts, so neither needs
 * hardware. The later cases change the group, mode or exclusive state of a real pseudo-terminal
 * and then ask through AsUnprivileged, because root passes the checks that are meant to refuse.
 * The answer comes back from a forked child through a pipe, and nullopt makes the calling case
 * skip or fail.
 */
#include <PortFacts.h>
#include <Pty.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

using namespace platform::serialcomm;

namespace {

// Adds a line end to the text, as sysfs attributes have one, so expected values without it show
// that the reader trims. A failed QVERIFY returns from this helper alone; the calling test goes on
// with the failure recorded.
void Write(const QString &path, const QByteArray &text) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(text + '\n');
}

// The target is stored as given, so a relative one counts from the folder of the link. The call
// fails when the link name is already in use.
void Link(const QString &target, const QString &link) {
  QDir().mkpath(QFileInfo(link).absolutePath());
  QVERIFY2(QFile::link(target, link), qPrintable(link));
}

// Runs `check` as an unprivileged user so access() can say no: in a child that drops to nobody when the
// test runs as root, in this process otherwise. nullopt when root cannot become nobody.
std::optional<QString> AsUnprivileged(const std::function<QString()> &check) {
  if (geteuid() != 0) return check();
  const passwd *nobody = getpwnam("nobody");
  if (!nobody) return std::nullopt;
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  int pipeFd[2];
  if (pipe(pipeFd) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  // The child leaves through _exit so that it does not run the destructors and exit handlers it
  // inherited, which would remove the parent's temporary folders.
  if (pid == 0) {
    close(pipeFd[0]);
    // The order matters: setgroups and setgid need root, so setuid comes last. Emptying the
    // supplementary groups keeps root's own memberships from granting access to the device.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(3);
    const QByteArray text = check().toUtf8();
    const bool ok = write(pipeFd[1], text.constData(), size_t(text.size())) == text.size();
    _exit(ok ? 0 : 4);
  }
  // The parent must close its copy of the write end, or read would wait for an end of file that
  // cannot come while that copy is open.
  close(pipeFd[1]);
  QByteArray text;
  char buf[4096];
  // Reading to the end of file comes before waitpid: a child with more text than the pipe holds
  // would block in write while the parent waited for it to exit.
  for (ssize_t n; (n = read(pipeFd[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, n);
  }
  close(pipeFd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Exit codes 3 (ids not dropped) and 4 (text not fully written) both end as nullopt. An empty
  // text with exit code 0 is a real answer, and for AccessProblem it means that access is granted.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return QString::fromUtf8(text);
}

// A group other than nobody's own for the pseudo-terminal (root only: others cannot give files away).
std::optional<std::pair<gid_t, QString>> ForeignGroup() {
  const passwd *nobody = getpwnam("nobody");
  if (geteuid() != 0 || !nobody) return std::nullopt;
  // Takes the first of these groups that exists here and has another id than nobody's primary
  // group; with the same id the group bits would let nobody in and there would be no refusal to
  // describe. The id serves chown, the name the expected text.
  for (const char *name : {"dialout", "uucp", "tty", "disk"})
    if (const group *g = getgrnam(name); g && g->gr_gid != nobody->pw_gid)
      return std::make_pair(g->gr_gid, QString::fromLatin1(name));
  return std::nullopt;
}

}  // namespace

class TestPortFacts : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // A USB adapter and a board's UART as sysfs shows them; a device sysfs does not know has no facts.
  void deviceFacts() {
    // Both trees live below one temporary folder and are handed to DeviceFactsOf as arguments, so
    // the machine's own ports do not affect the result.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString sys = root.path() + QStringLiteral("/sys");
    const QString dev = root.path() + QStringLiteral("/dev");
    QDir().mkpath(dev);
    // Plain files take the place of device nodes. ttyX9 gets a file here but no entry under
    // class/tty below, which makes it the device that sysfs does not know.
    for (const char *name : {"ttyUSB0", "ttyS0", "ttyX9"}) Write(dev + u'/' + QLatin1String(name), "");
    // The USB attributes belong to the folder 1-2, while the tty sits two levels deeper in
    // 1-2:1.0/ttyUSB0. The facts therefore have to come from a parent of the folder that the
    // device link leads to.
    const QString usb = sys + QStringLiteral("/devices/pci0000:00/usb1/1-2");
    Write(usb + QStringLiteral("/idVendor"), "0403");
    Write(usb + QStringLiteral("/idProduct"), "6001");
    Write(usb + QStringLiteral("/manufacturer"), "FTDI");
    Write(usb + QStringLiteral("/product"), "FT232R USB UART");
    Write(usb + QStringLiteral("/serial"), "A10K1234");
    const QString port = usb + QStringLiteral("/1-2:1.0/ttyUSB0");
    QDir().mkpath(port);
    QDir().mkpath(sys + QStringLiteral("/bus/usb-serial/drivers/ftdi_sio"));
    // The driver's name is the last part of the link's target, here ftdi_sio.
    Link(sys + QStringLiteral("/bus/usb-serial/drivers/ftdi_sio"), port + QStringLiteral("/driver"));
    Link(port, sys + QStringLiteral("/class/tty/ttyUSB0/device"));
    // No folder above this one holds an idVendor file, so the UART ends up with a driver but no
    // USB facts.
    const QString uart = sys + QStringLiteral("/devices/platform/serial8250");
    QDir().mkpath(uart);
    QDir().mkpath(sys + QStringLiteral("/bus/platform/drivers/serial8250"));
    Link(sys + QStringLiteral("/bus/platform/drivers/serial8250"), uart + QStringLiteral("/driver"));
    Link(uart, sys + QStringLiteral("/class/tty/ttyS0/device"));
    const QString byId = dev + QStringLiteral("/serial/by-id");
    // Counted from dev/serial/by-id, the two steps up lead to dev, so the link resolves to the
    // ttyUSB0 file made above.
    Link(QStringLiteral("../../ttyUSB0"),
         byId + QStringLiteral("/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0"));

    const DeviceFacts adapter = DeviceFactsOf(dev + QStringLiteral("/ttyUSB0"), sys, byId);
    QCOMPARE(adapter.byId, QStringLiteral("usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0"));
    QCOMPARE(adapter.vendorId, QStringLiteral("0403"));
    QCOMPARE(adapter.productId, QStringLiteral("6001"));
    QCOMPARE(adapter.manufacturer, QStringLiteral("FTDI"));
    QCOMPARE(adapter.product, QStringLiteral("FT232R USB UART"));
    QCOMPARE(adapter.serial, QStringLiteral("A10K1234"));
    QCOMPARE(adapter.driver, QStringLiteral("ftdi_sio"));

    const DeviceFacts local = DeviceFactsOf(dev + QStringLiteral("/ttyS0"), sys, byId);
    QCOMPARE(local.driver, QStringLiteral("serial8250"));
    QVERIFY(local.vendorId.isEmpty());
    QVERIFY(local.byId.isEmpty());

    const DeviceFacts unknown = DeviceFactsOf(dev + QStringLiteral("/ttyX9"), sys, byId);
    QVERIFY(unknown.driver.isEmpty() && unknown.vendorId.isEmpty() && unknown.byId.isEmpty());

    // The tooltip puts them together, one fact a line.
    const PortEntry entry{QStringLiteral("COM5"),
                          5,
                          dev + QStringLiteral("/ttyUSB0"),
                          true,
                          QStringLiteral("../by-id/usb-FTDI"),
                          {}};
    // The link line shows the entry's fifth field as it stands, not the device path it resolves
    // to, and the by-id line has the fixed /dev/serial/by-id folder although the lookup used the
    // temporary one.
    QCOMPARE(PortToolTip(entry, adapter, QStringLiteral("/home/u/.config/Quorna/ports/COM5"), QString()),
             QStringList({dev + QStringLiteral("/ttyUSB0"),
                          QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0"),
                          QStringLiteral("USB 0403:6001 FTDI FT232R USB UART, серийный номер A10K1234"),
                          QStringLiteral("Драйвер: ftdi_sio"),
                          QStringLiteral("Ссылка: /home/u/.config/Quorna/ports/COM5 → ../by-id/usb-FTDI")})
                 .join(u'\n'));
  }

  // The reason and the fix for each way a device can refuse this user.
  void accessProblem_data() {
    QTest::addColumn<bool>("exists");
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("groupRw");
    // inGroup is what the account database says about the user, inSession what the running session
    // has. Only the pair true and false leads to the advice to log in again.
    QTest::addColumn<bool>("inGroup");
    QTest::addColumn<bool>("inSession");
    QTest::addColumn<QString>("expected");
    QTest::newRow("not in the group")
        << true << EACCES << true << false << false
        << QStringLiteral(
               "Нет доступа к /dev/ttyUSB0: порт открывают члены группы «dialout», "
               "а пользователь ivan в неё не входит. Добавьте его в группу (sudo "
               "usermod -aG dialout ivan) и войдите в систему заново.");
    QTest::newRow("added, not logged in again")
        << true << EACCES << true << true << false
        << QStringLiteral(
               "Нет доступа к /dev/ttyUSB0: пользователь ivan уже в группе «dialout», но текущий сеанс "
               "начат до этого. Выйдите из системы и войдите снова.");
    // Membership does not help here: both group flags are true, but mode 0640 gives the group no
    // write access, so the text names the mode instead of usermod.
    QTest::newRow("group may not write")
        << true << EACCES << false << true << true
        << QStringLiteral(
               "Нет доступа к /dev/ttyUSB0 (права 0640, владелец root, группа «dialout»): чтение и "
               "запись разрешены не пользователю ivan. Администратор может дать доступ группе (правилом "
               "udev) или этому пользователю.");
    // A missing device is reported before groups and modes are looked at.
    QTest::newRow("gone") << false << ENOENT << false << false << false
                          << QStringLiteral(
                                 "Устройство /dev/ttyUSB0 отсутствует: адаптер отключён или порт удалён.");
    // An errno without a text of its own falls back to the system's message. It is taken from
    // strerror at run time because its wording depends on the locale.
    QTest::newRow("read-only file system") << true << EROFS << true << true << true
                                           << QStringLiteral("Нет доступа к /dev/ttyUSB0: %1.")
                                                  .arg(QString::fromLocal8Bit(std::strerror(EROFS)));
  }
  void accessProblem() {
    AccessFacts f;
    f.devicePath = QStringLiteral("/dev/ttyUSB0");
    f.readWrite = false;
    QFETCH(bool, exists);
    f.exists = exists;
    QFETCH(int, error);
    f.error = error;
    QFETCH(bool, groupRw);
    f.groupGrantsRw = groupRw;
    // The mode must agree with groupGrantsRw, since one text prints it. The file type bits of
    // S_IFCHR are expected to stay out: 0640 is shown, not 020640.
    f.mode = S_IFCHR | (groupRw ? 0660 : 0640);
    QFETCH(bool, inGroup);
    f.userInGroup = inGroup;
    QFETCH(bool, inSession);
    f.sessionInGroup = inSession;
    f.owner = QStringLiteral("root");
    f.group = QStringLiteral("dialout");
    f.user = QStringLiteral("ivan");
    QTEST(AccessProblem(f), "expected");
    // With access granted the text is empty, whatever refusal the other fields still describe.
    f.readWrite = true;
    QVERIFY(AccessProblem(f).isEmpty());
  }

  // A pseudo-terminal of another group, mode 0660, seen by a user outside that group; readable again
  // once the mode lets everyone in.
  void ptyOfAnotherGroup() {
    Pty pty;
    QVERIFY(!pty.path().isEmpty());
    const QByteArray path = QFile::encodeName(pty.path());
    const auto foreign = ForeignGroup();
    if (!foreign) QSKIP("only root can give the pseudo-terminal a group outside the test user's");
    // Owner root and a foreign group leave nobody with the rights of others, and mode 0660 gives
    // those none.
    QCOMPARE(chown(path.constData(), 0, foreign->first), 0);
    QCOMPARE(chmod(path.constData(), 0660), 0);

    // Despite its name this holds the device path; both lambdas below capture it.
    const QString problem = pty.path();
    const auto text = AsUnprivileged([&] { return AccessProblem(ExamineAccess(problem)); });
    if (!text) QSKIP("cannot run as an unprivileged user here");
    // Only parts of the text are compared, since the group depends on the machine.
    QVERIFY2(text->contains(QStringLiteral("группы «%1»").arg(foreign->second)), qPrintable(*text));
    QVERIFY2(text->contains(QStringLiteral("usermod -aG %1").arg(foreign->second)), qPrintable(*text));
    QVERIFY2(text->contains(QStringLiteral("войдите в систему заново")), qPrintable(*text));

    const auto reason =
        AsUnprivileged([&] { return OpenFailureReason(problem, QStringLiteral("Permission denied")); });
    // The child has already run once above, so a missing answer is now a failure and not a reason
    // to skip.
    QVERIFY(reason);
    QVERIFY2(reason->startsWith(QStringLiteral("cannot open %1: permission denied").arg(pty.path())),
             qPrintable(*reason));
    QVERIFY2(reason->contains(QStringLiteral("group %1").arg(foreign->second)), qPrintable(*reason));

    // Mode 0666 opens the device to others while its group stays foreign, so the empty text comes
    // from the mode alone.
    QCOMPARE(chmod(path.constData(), 0666), 0);
    const auto open = AsUnprivileged([&] { return AccessProblem(ExamineAccess(problem)); });
    QVERIFY(open);
    QVERIFY2(open->isEmpty(), qPrintable(*open));
  }

  // The server's log names what the system says: gone, another program's lock file, exclusive mode. (A
  // missing or unwritable lock folder is the opener's own text, from the engine.)
  void openFailureReason() {
    QTemporaryDir locks;
    QVERIFY(locks.isValid());
    // The missing device decides the text; the opener's own words are dropped.
    QCOMPARE(OpenFailureReason(QStringLiteral("/dev/ttyUSB-not-here"), QStringLiteral("No such file"),
                               locks.path()),
             QStringLiteral("cannot open /dev/ttyUSB-not-here: the device is gone (unplugged or removed)"));

    Pty pty;
    QVERIFY(!pty.path().isEmpty());
    // The lock file is named after the last part of the path: /dev/pts/7 has LCK..7.
    const QString name = QFileInfo(pty.path()).fileName();
    // A device that opens now and has no lock: the opener's own text stands.
    QCOMPARE(OpenFailureReason(pty.path(), QStringLiteral("cannot open it: odd"), locks.path()),
             QStringLiteral("cannot open it: odd"));

    // The lock file of a live process (our parent) holds the line; a stale one does not.
    Write(locks.path() + QStringLiteral("/LCK..") + name,
          QByteArray::number(qint64(getppid())).rightJustified(10, ' '));
    // The first arg call fills %1 to %3 in one pass, so a percent sign in a path is not taken for
    // a place marker, and the second fills %4.
    QCOMPARE(
        OpenFailureReason(pty.path(), QStringLiteral("x"), locks.path()),
        QStringLiteral("cannot open %1: held by another program (the lock file %2/LCK..%3 of process %4)")
            .arg(pty.path(), locks.path(), name)
            .arg(getppid()));
    // Without this the next check would report the lock file again instead of exclusive mode.
    QFile::remove(locks.path() + QStringLiteral("/LCK..") + name);

    // Exclusive mode stops every open but root's, so the check runs as an unprivileged user.
    const int fd = open(QFile::encodeName(pty.path()).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    // The descriptor stays open until the case ends and is closed on a skip or a failed check as
    // well.
    auto closeFd = qScopeGuard([fd] { close(fd); });
    // Others get read and write access first, so exclusive mode is the one thing left that can
    // refuse the open.
    QCOMPARE(chmod(QFile::encodeName(pty.path()).constData(), 0666), 0);
    QCOMPARE(ioctl(fd, TIOCEXCL), 0);
    const QString path = pty.path(), dir = locks.path();
    const auto held = AsUnprivileged([&] { return OpenFailureReason(path, QStringLiteral("busy"), dir); });
    if (!held) QSKIP("cannot run as an unprivileged user here");
    QCOMPARE(*held,
             QStringLiteral("cannot open %1: held by another program in exclusive mode").arg(pty.path()));
  }
};

QTEST_GUILESS_MAIN(TestPortFacts)
#include "tst_portfacts.moc"
