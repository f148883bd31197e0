/*
 * Gathers from sysfs, the account databases and lock files what tells serial devices apart and why
 * one will not open, and words it for people. PortToolTip does no lookups itself: it joins texts
 * that its caller has already obtained from DeviceFactsOf, UserLinkOf and AccessProblem.
 * ExamineAccess fills one record that AccessProblem turns into advice and OpenFailureReason into a
 * log line. Nothing is cached, so an answer describes only the moment of the call.
 */
#include "PortFacts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform::serialcomm {

namespace {

// A file that cannot be opened reads as empty, so an absent sysfs attribute just leaves its field
// empty. Trimming drops the newline that ends sysfs values.
QString ReadSmall(const QString &path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.read(256)).trimmed();
}

// Empty when the path does not exist; DeviceFactsOf relies on that to detect missing nodes.
QString Canonical(const QString &path) {
  return QFileInfo(path).canonicalFilePath();
}

QString GroupName(gid_t gid) {
  std::vector<char> buf(16384);
  group g{}, *found = nullptr;
  // A gid without an entry is not an error: the call returns 0 and leaves found null, so both are
  // checked. The name points into buf and must be copied before returning.
  if (getgrgid_r(gid, &g, buf.data(), buf.size(), &found) == 0 && found)
    return QString::fromLocal8Bit(g.gr_name);
  return QString::number(gid);
}

// Without an account entry the result is the number as text and *primary stays untouched, so the
// caller must preset it.
QString UserName(uid_t uid, gid_t *primary = nullptr) {
  std::vector<char> buf(16384);
  passwd p{}, *found = nullptr;
  if (getpwuid_r(uid, &p, buf.data(), buf.size(), &found) == 0 && found) {
    if (primary) *primary = p.pw_gid;
    return QString::fromLocal8Bit(p.pw_name);
  }
  return QString::number(uid);
}

// Whether the group database puts the user in gid (as primary or supplementary group).
bool InGroupDatabase(const QString &user, gid_t primary, gid_t gid) {
  if (primary == gid) return true;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const QByteArray name = user.toLocal8Bit();
  // A failed call leaves in count how many groups there are; a count is never negative.
  if (getgrouplist(name.constData(), primary, groups.data(), &count) < 0) {
    // For a user in 70 groups the first call fails with count at 70, and the second has room for
    // all of them.
    groups.resize(static_cast<std::size_t>(count));
    if (getgrouplist(name.constData(), primary, groups.data(), &count) < 0) return false;
  }
  // Drops the unused zero-filled slots, which would otherwise match gid 0 and put every user in
  // root's group.
  groups.resize(static_cast<std::size_t>(count));
  for (gid_t g : groups)
    if (g == gid) return true;
  return false;
}

// Asks for the credentials this process runs with, which a later change to the group database does
// not alter. The effective group is tested separately because getgroups need not list it.
bool InSession(gid_t gid) {
  if (getegid() == gid) return true;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = getgroups(count, groups.data());
  if (got < 0) return false;
  groups.resize(static_cast<std::size_t>(got));
  for (gid_t g : groups)
    if (g == gid) return true;
  return false;
}

QString ModeText(mode_t mode) {
  // The mask drops the file type: a character device with mode 020660 gives "0660".
  return QStringLiteral("%1").arg(mode & 07777, 4, 8, QLatin1Char('0'));
}

// The pid written in a lock file (UUCP style: the number, padded, first), or 0.
qint64 LockOwner(const QString &path) {
  const QString text = ReadSmall(path);
  bool ok = false;
  const qint64 pid = text.section(QLatin1Char('\n'), 0, 0).trimmed().toLongLong(&ok);
  // Zero and negative numbers are refused because kill() takes them as process groups, not as one
  // process.
  return ok && pid > 0 ? pid : 0;
}

// Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but
// belongs to someone else.
bool ProcessAlive(qint64 pid) {
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

DeviceFacts DeviceFactsOf(const QString &devicePath, const QString &sysRoot, const QString &byIdDir) {
  DeviceFacts f;
  // Links are resolved first, since both the by-id comparison and the sysfs name need the real
  // node.
  const QString device = Canonical(devicePath).isEmpty() ? devicePath : Canonical(devicePath);
  const QDir byId(byIdDir);
  for (const QFileInfo &link :
       byId.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name)) {
    if (Canonical(link.absoluteFilePath()) == device) {
      f.byId = link.fileName();
      break;
    }
  }
  const QString tty =
      sysRoot + QStringLiteral("/class/tty/") + QFileInfo(device).fileName() + QStringLiteral("/device");
  const QString node = Canonical(tty);
  // A terminal with no hardware behind it has no device entry, so at most byId is filled.
  if (node.isEmpty()) return f;
  f.driver = QFileInfo(QFileInfo(node + QStringLiteral("/driver")).symLinkTarget()).fileName();
  // The USB device is the nearest folder above the port with a vendor number.
  for (QDir dir(node); !dir.isRoot() && dir.absolutePath().startsWith(sysRoot);) {
    const QString path = dir.absolutePath();
    if (QFileInfo::exists(path + QStringLiteral("/idVendor"))) {
      f.vendorId = ReadSmall(path + QStringLiteral("/idVendor"));
      f.productId = ReadSmall(path + QStringLiteral("/idProduct"));
      f.manufacturer = ReadSmall(path + QStringLiteral("/manufacturer"));
      f.product = ReadSmall(path + QStringLiteral("/product"));
      f.serial = ReadSmall(path + QStringLiteral("/serial"));
      // Climbing further would reach the hub, which has a vendor number of its own.
      break;
    }
    if (!dir.cdUp()) break;
  }
  return f;
}

AccessFacts ExamineAccess(const QString &devicePath) {
  AccessFacts f;
  f.devicePath = devicePath;
  const QByteArray native = QFile::encodeName(devicePath);
  // On success the other fields keep their defaults; they carry meaning only when readWrite is
  // false.
  if (access(native.constData(), R_OK | W_OK) == 0) return f;
  f.readWrite = false;
  // Saved at once, because the calls below overwrite errno.
  f.error = errno;
  struct stat st {};
  if (stat(native.constData(), &st) != 0) {
    // Any other failure, such as a folder that may not be searched, does not prove the device
    // gone; owner and group then stay empty.
    f.exists = errno != ENOENT && errno != ENOTDIR;
    return f;
  }
  f.mode = st.st_mode;
  f.owner = UserName(st.st_uid);
  f.group = GroupName(st.st_gid);
  // No group has this id, so a user without an account entry cannot match through the primary
  // group.
  gid_t primary = static_cast<gid_t>(-1);
  f.user = UserName(geteuid(), &primary);
  // Both bits are required: 0660 passes, 0640 does not.
  f.groupGrantsRw = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
  f.userInGroup = InGroupDatabase(f.user, primary, st.st_gid);
  f.sessionInGroup = InSession(st.st_gid);
  return f;
}

QString AccessProblem(const AccessFacts &f) {
  if (f.readWrite) return {};
  if (!f.exists)
    return QStringLiteral("Устройство %1 отсутствует: адаптер отключён или порт удалён.").arg(f.devicePath);
  // Group membership explains only permission errors, so other errors get the system's text.
  if (f.error != EACCES && f.error != EPERM)
    return QStringLiteral("Нет доступа к %1: %2.")
        .arg(f.devicePath, QString::fromLocal8Bit(std::strerror(f.error)));
  // The database already lists the user but the process lacks the group, so only a new login
  // helps.
  if (f.groupGrantsRw && f.userInGroup && !f.sessionInGroup)
    return QStringLiteral(
               "Нет доступа к %1: пользователь %2 уже в группе «%3», но текущий сеанс начат до этого. "
               "Выйдите из системы и войдите снова.")
        .arg(f.devicePath, f.user, f.group);
  if (f.groupGrantsRw && !f.userInGroup)
    return QStringLiteral(
               "Нет доступа к %1: порт открывают члены группы «%2», а пользователь %3 в неё не входит. "
               "Добавьте его в группу (sudo usermod -aG %2 %3) и войдите в систему заново.")
        .arg(f.devicePath, f.group, f.user);
  // Left are modes such as 0600, where joining the group would not help, and refusals despite
  // membership.
  return QStringLiteral(
             "Нет доступа к %1 (права %2, владелец %3, группа «%4»): чтение и запись разрешены не "
             "пользователю %5. Администратор может дать доступ группе (правилом udev) или этому "
             "пользователю.")
      .arg(f.devicePath, ModeText(f.mode), f.owner, f.group, f.user);
}

QString UserLinkOf(const PortEntry &port) {
  const QString link = UserLinkDir() + QLatin1Char('/') + port.name;
  const QFileInfo info(link);
  // A link of that name leading to another device did not name this port.
  if (!info.isSymLink() || info.canonicalFilePath() != Canonical(port.devicePath)) return {};
  return link;
}

QString PortToolTip(const PortEntry &port, const DeviceFacts &facts, const QString &userLink,
                    const QString &problem) {
  QStringList lines{port.devicePath};
  // A user's link has its target as the description; the link's line shows it.
  if (!port.description.isEmpty() && userLink.isEmpty()) lines << port.description;
  if (!facts.byId.isEmpty()) lines << QStringLiteral("/dev/serial/by-id/") + facts.byId;
  if (!facts.vendorId.isEmpty()) {
    QString usb = QStringLiteral("USB %1:%2").arg(facts.vendorId, facts.productId);
    // simplified() removes the stray space when manufacturer or product is missing.
    const QString names = QStringList{facts.manufacturer, facts.product}.join(u' ').simplified();
    if (!names.isEmpty()) usb += u' ' + names;
    if (!facts.serial.isEmpty()) usb += QStringLiteral(", серийный номер ") + facts.serial;
    lines << usb;
  }
  if (!facts.driver.isEmpty()) lines << QStringLiteral("Драйвер: ") + facts.driver;
  if (!userLink.isEmpty()) lines << QStringLiteral("Ссылка: %1 → %2").arg(userLink, port.description);
  if (!problem.isEmpty()) lines << problem;
  return lines.join(u'\n');
}

QString OpenFailureReason(const QString &devicePath, const QString &systemText, const QString &lockDir) {
  if (devicePath.isEmpty()) return systemText;
  const QString head = QStringLiteral("cannot open %1: ").arg(devicePath);
  const AccessFacts access = ExamineAccess(devicePath);
  if (!access.exists) return head + QStringLiteral("the device is gone (unplugged or removed)");
  if (!access.readWrite) {
    if (access.error != EACCES && access.error != EPERM)
      return head + QString::fromLocal8Bit(std::strerror(access.error));
    // Membership is reported from the running process, not the database, since that decides the
    // access.
    return head +
           QStringLiteral("permission denied (mode %1, owner %2, group %3; user %4 is %5in that group)")
               .arg(ModeText(access.mode), access.owner, access.group, access.user,
                    access.sessionInGroup ? QString() : QStringLiteral("not "));
  }
  const QString lock = lockDir + QStringLiteral("/LCK..") + QFileInfo(devicePath).fileName();
  // A lock left by a dead process is ignored, and so is our own.
  if (const qint64 pid = LockOwner(lock); pid > 0 && pid != getpid() && ProcessAlive(pid))
    return head +
           QStringLiteral("held by another program (the lock file %1 of process %2)").arg(lock).arg(pid);
  // A program that set exclusive mode (TIOCEXCL) makes every other open fail with EBUSY.
  const int fd = open(QFile::encodeName(devicePath).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == EBUSY) return head + QStringLiteral("held by another program in exclusive mode");
    // The device can vanish between the access check and this open.
    if (err == ENOENT || err == ENXIO || err == ENODEV)
      return head + QStringLiteral("the device is gone (%1)").arg(QString::fromLocal8Bit(std::strerror(err)));
    return head + QString::fromLocal8Bit(std::strerror(err));
  }
  // The device opens now, so the obstacle has passed and the opener's own text is the best account
  // left.
  close(fd);
  return systemText;
}

}  // namespace platform::serialcomm
