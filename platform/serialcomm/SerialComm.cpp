#include "SerialComm.h"

#include "Error.h"
#include "Gateways.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSerialPortInfo>
#include <QStandardPaths>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace platform::serialcomm {

namespace {

Q_LOGGING_CATEGORY(lcPorts, "quorna.ports", QtInfoMsg)

QByteArray Native(const QString &path) {
  return QFile::encodeName(path);
}

QString ErrnoText(int err) {
  return QString::fromLocal8Bit(std::strerror(err));
}

QString LockPathOf(const QString &dir, int number) {
  return dir + QLatin1Char('/') + ComName(number) + QStringLiteral(".lock");
}

// Lock bytes of a simulator's lock file: the simulator holds both while it runs; a reader that cleans a
// stale link holds only the first, so a probe of the second sees simulators and nothing else.
constexpr off_t kGuardByte = 0;
constexpr off_t kAliveByte = 1;

bool SetLock(int fd, short type, off_t start, off_t len, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Whether some open file description holds the simulator's byte.
bool AliveByteHeld(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kAliveByte;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;  // cannot tell: never clean on doubt
  return fl.l_type != F_UNLCK;
}

// Whether fd is still the file at path (a cleaner may have unlinked it after we opened it).
bool SameFile(int fd, const QString &path) {
  struct stat a {
  }, b{};
  if (fstat(fd, &a) != 0 || stat(Native(path).constData(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool IsSymlink(const QString &path) {
  struct stat st {};
  return lstat(Native(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<QString> ReadLink(const QString &path) {
  char buf[4096];
  const ssize_t n = readlink(Native(path).constData(), buf, sizeof buf);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return std::nullopt;
  return QFile::decodeName(QByteArray(buf, static_cast<int>(n)));
}

// The canonical path of a link's target when it is a character device (a serial line, a terminal).
std::optional<QString> CharDeviceOf(const QString &linkPath) {
  char resolved[PATH_MAX];
  if (!realpath(Native(linkPath).constData(), resolved)) return std::nullopt;
  struct stat st {};
  if (stat(resolved, &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
  return QFile::decodeName(resolved);
}

// The names of the entries COMn of a folder. A missing folder has none; one that exists but cannot be
// read is an error.
std::vector<std::pair<int, QString>> ComEntries(const QString &dir) {
  std::vector<std::pair<int, QString>> out;
  DIR *d = opendir(Native(dir).constData());
  if (!d) {
    const int err = errno;
    if (err == ENOENT) return out;
    throw platform::Error(QStringLiteral("Не удаётся прочитать папку портов %1: %2")
                              .arg(QDir::toNativeSeparators(dir), ErrnoText(err)));
  }
  errno = 0;
  while (const dirent *e = readdir(d)) {
    const QString name = QFile::decodeName(e->d_name);
    if (const auto n = ComNumber(name)) out.emplace_back(*n, dir + QLatin1Char('/') + name);
    errno = 0;
  }
  const int err = errno;
  closedir(d);
  if (err != 0)
    throw platform::Error(QStringLiteral("Не удаётся прочитать папку портов %1: %2")
                              .arg(QDir::toNativeSeparators(dir), ErrnoText(err)));
  return out;
}

// Throws when a link of the folder exists but cannot be examined (a folder without search permission).
void CheckExamined(const QString &dir, const QString &path) {
  struct stat st {};
  if (lstat(Native(path).constData(), &st) != 0 && errno != ENOENT)
    throw platform::Error(QStringLiteral("Не удаётся прочитать папку портов %1: %2")
                              .arg(QDir::toNativeSeparators(dir), ErrnoText(errno)));
}

// Natural order: runs of digits compare by value, so ttyUSB2 comes before ttyUSB10.
bool NaturalLess(const QString &a, const QString &b) {
  qsizetype i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].isDigit() && b[j].isDigit()) {
      qsizetype ie = i, je = j;
      while (ie < a.size() && a[ie].isDigit()) ++ie;
      while (je < b.size() && b[je].isDigit()) ++je;
      QStringView da = QStringView(a).sliced(i, ie - i), db = QStringView(b).sliced(j, je - j);
      while (da.size() > 1 && da.front() == QLatin1Char('0')) da = da.sliced(1);
      while (db.size() > 1 && db.front() == QLatin1Char('0')) db = db.sliced(1);
      if (da.size() != db.size()) return da.size() < db.size();
      if (const int c = da.compare(db); c != 0) return c < 0;
      i = ie;
      j = je;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
  return a < b;
}

QString SimulatorDescription(int lockFd) {
  char buf[512];
  const ssize_t n = pread(lockFd, buf, sizeof buf - 1, 0);
  if (n <= 0) return QStringLiteral("Modbus simulator");
  const QByteArray text(buf, static_cast<int>(n));
  const qsizetype nl = text.indexOf('\n');
  if (nl < 0) return QStringLiteral("Modbus simulator");
  QString line = QString::fromUtf8(text.mid(nl + 1)).section(QLatin1Char('\n'), 0, 0);
  line.removeIf([](QChar c) { return c.category() == QChar::Other_Control; });
  line = line.trimmed().left(200);
  return line.isEmpty() ? QStringLiteral("Modbus simulator") : line;
}

// The simulator's description when it runs, nullopt when the link is stale (and then removes it).
std::optional<QString> ProbeSimulator(const QString &dir, int number) {
  const QString lockPath = LockPathOf(dir, number);
  const QString linkPath = dir + QLatin1Char('/') + ComName(number);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = open(Native(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::nullopt;  // nothing we can lock is nothing alive
    if (AliveByteHeld(fd)) {
      const QString description = SimulatorDescription(fd);
      close(fd);
      return description;
    }
    // Nobody runs behind it: take the guard so no simulator can start on this name while we clean.
    if (!SetLock(fd, F_WRLCK, kGuardByte, 1, false)) {
      close(fd);  // a simulator starting now or another cleaner: not ready, not listed
      return std::nullopt;
    }
    if (!SameFile(fd, lockPath)) {
      close(fd);  // replaced under us; look at the new one
      continue;
    }
    if (IsSymlink(linkPath)) unlink(Native(linkPath).constData());
    unlink(Native(lockPath).constData());
    close(fd);
    return std::nullopt;
  }
  return std::nullopt;
}

QString RuntimeBase() {
  const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!xdg.isEmpty()) return xdg;
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

}  // namespace

QString UserLinkDir() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/Quorna/ports");
}

QString SimulatorLinkDir() {
  return RuntimeBase() + QStringLiteral("/quorna/ports");
}

std::optional<int> ComNumber(const QString &name) {
  if (name.size() < 4 || name.size() > 6 || !name.startsWith(QLatin1String("COM"))) return std::nullopt;
  int value = 0;
  for (qsizetype i = 3; i < name.size(); ++i) {
    const QChar c = name[i];
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    value = value * 10 + (c.unicode() - '0');
  }
  if (name.size() > 4 && name[3] == QLatin1Char('0')) return std::nullopt;
  if (value > kMaxPortNumber) return std::nullopt;
  return value;
}

QString ComName(int number) {
  return QStringLiteral("COM%1").arg(number);
}

QString Gateway::address() const {
  const QString scheme = kind == Kind::Rfc2217 ? QStringLiteral("rfc2217") : QStringLiteral("tcp");
  const QString shownHost = host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(host) : host;
  return QStringLiteral("%1://%2:%3").arg(scheme, shownHost).arg(port);
}

QString Gateway::lineText() const {
  return QStringLiteral("%1 бод, 8%2%3").arg(baud).arg(QLatin1Char(parity)).arg(stopBits);
}

bool IsLocalUart(const QString &deviceName, bool hasUsbVendor) {
  if (hasUsbVendor) return false;
  static const char *const kUartPrefixes[] = {"ttyS",   "ttyAMA", "ttySAC", "ttyO",
                                              "ttymxc", "ttyTHS", "ttyMSM"};
  for (const char *prefix : kUartPrefixes) {
    const QLatin1String p(prefix);
    if (deviceName.size() > p.size() && deviceName.startsWith(p)) {
      const QStringView rest = QStringView(deviceName).sliced(p.size());
      if (std::all_of(rest.begin(), rest.end(), [](QChar c) { return c.isDigit(); })) return true;
    }
  }
  return false;
}

std::vector<int> NumberSystemPorts(const std::vector<QString> &names, std::set<int> taken) {
  std::vector<int> numbers(names.size(), -1);
  // ttyS<k> keeps COM(k+1) when no link holds it; in k order so the result does not depend on input order.
  std::vector<std::pair<int, std::size_t>> uarts;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const QString &n = names[i];
    if (n.size() > 4 && n.startsWith(QLatin1String("ttyS"))) {
      bool ok = false;
      const int k = QStringView(n).sliced(4).toInt(&ok);
      if (ok && n[4].isDigit() && k >= 0 && k + 1 <= kMaxPortNumber) uarts.emplace_back(k, i);
    }
  }
  std::sort(uarts.begin(), uarts.end());
  for (const auto &[k, i] : uarts) {
    if (!taken.count(k + 1)) {
      numbers[i] = k + 1;
      taken.insert(k + 1);
    }
  }
  std::vector<std::size_t> rest;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (numbers[i] < 0) rest.push_back(i);
  std::stable_sort(rest.begin(), rest.end(),
                   [&](std::size_t a, std::size_t b) { return NaturalLess(names[a], names[b]); });
  int next = 1;
  for (std::size_t i : rest) {
    while (next <= kMaxPortNumber && taken.count(next)) ++next;
    if (next > kMaxPortNumber) break;
    numbers[i] = next;
    taken.insert(next);
  }
  return numbers;
}

std::vector<PortEntry> MergePorts(const std::vector<PortEntry> &userLinks,
                                  const std::vector<PortEntry> &gateways,
                                  const std::vector<PortEntry> &simulatorLinks,
                                  const std::vector<SystemPort> &system) {
  std::map<int, PortEntry> byNumber;
  std::set<QString> linkedDevices;
  for (const auto *links : {&userLinks, &gateways, &simulatorLinks}) {
    for (const PortEntry &e : *links) {
      if (e.number < 0 || e.number > kMaxPortNumber || byNumber.count(e.number)) continue;
      byNumber.emplace(e.number, e);
      linkedDevices.insert(e.devicePath);
    }
  }
  std::set<int> taken;
  for (const auto &[n, e] : byNumber) taken.insert(n);
  std::vector<const SystemPort *> unlinked;
  std::vector<QString> names;
  for (const SystemPort &p : system) {
    if (linkedDevices.count(p.devicePath)) continue;
    unlinked.push_back(&p);
    names.push_back(p.name);
  }
  const std::vector<int> numbers = NumberSystemPorts(names, taken);
  for (std::size_t i = 0; i < unlinked.size(); ++i) {
    if (numbers[i] < 0) continue;
    const SystemPort &p = *unlinked[i];
    byNumber.emplace(
        numbers[i], PortEntry{ComName(numbers[i]), numbers[i], p.devicePath, p.isVirtual, p.description, {}});
  }
  std::vector<PortEntry> out;
  out.reserve(byNumber.size());
  for (auto &[n, e] : byNumber) out.push_back(std::move(e));
  return out;
}

namespace {

std::vector<SystemPort> SystemPorts() {
  std::vector<SystemPort> out;
  for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
    SystemPort p;
    p.name = info.portName();
    p.devicePath = QFileInfo(info.systemLocation()).canonicalFilePath();
    if (p.devicePath.isEmpty()) p.devicePath = info.systemLocation();
    p.isVirtual = !IsLocalUart(p.name, info.hasVendorIdentifier());
    const QString desc = info.description(), maker = info.manufacturer();
    if (!desc.isEmpty() && !maker.isEmpty() && desc != maker)
      p.description = desc + QStringLiteral(" (") + maker + QLatin1Char(')');
    else
      p.description = !desc.isEmpty() ? desc : maker;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<PortEntry> UserLinks(const std::vector<SystemPort> &system) {
  const QString dir = UserLinkDir();
  std::vector<PortEntry> out;
  for (const auto &[number, path] : ComEntries(dir)) {
    CheckExamined(dir, path);
    if (!IsSymlink(path)) continue;
    const auto target = ReadLink(path);
    const auto device = CharDeviceOf(path);
    if (!target || !device) continue;  // an adapter that is not plugged in
    // The system knows best whether its own port is an adapter; otherwise judge by the device's name.
    bool systemVirtual = false;
    for (const SystemPort &p : system)
      if (p.devicePath == *device) systemVirtual = p.isVirtual;
    const bool local = !systemVirtual && IsLocalUart(QFileInfo(*device).fileName(), false);
    out.push_back(PortEntry{ComName(number), number, *device, !local, *target, {}});
  }
  return out;
}

std::vector<PortEntry> SimulatorLinks() {
  const QString dir = SimulatorLinkDir();
  std::vector<PortEntry> out;
  for (const auto &[number, path] : ComEntries(dir)) {
    CheckExamined(dir, path);
    if (!IsSymlink(path)) continue;
    const auto description = ProbeSimulator(dir, number);
    if (!description) continue;
    const auto device = CharDeviceOf(path);
    if (!device) continue;
    out.push_back(PortEntry{ComName(number), number, *device, true, *description, {}});
  }
  return out;
}

// The gateways of the user's file, less those whose names the user's links hold (both are the user's:
// the link, the older way to name a port, stays). Each problem is a warning in the log.
std::vector<PortEntry> UserGateways() {
  const ParsedGateways parsed = ReadGateways();
  for (const QString &w : parsed.warnings) qCWarning(lcPorts).noquote() << w;
  std::vector<PortEntry> out;
  for (const GatewayDefinition &d : parsed.gateways) {
    const QString link = UserLinkDir() + QLatin1Char('/') + ComName(d.number);
    if (IsSymlink(link)) {
      qCWarning(lcPorts).noquote() << QStringLiteral("%1: [%2] ignored: the link %3 names that port")
                                          .arg(GatewayFile(), ComName(d.number), link);
      continue;
    }
    out.push_back(GatewayPort(d.number, d.gateway));
  }
  return out;
}

}  // namespace

std::vector<PortEntry> EnumeratePorts() {
  const std::vector<SystemPort> system = SystemPorts();
  return MergePorts(UserLinks(system), UserGateways(), SimulatorLinks(), system);
}

namespace {

// Whether the system's tty of that device hangs off a USB bus, read from sysfs alone: what the whole map
// learns from listing every port, for one device.
bool OnUsbBus(const QString &devicePath) {
  char resolved[PATH_MAX];
  const QByteArray sys = Native(QStringLiteral("/sys/class/tty/") + QFileInfo(devicePath).fileName() +
                                QStringLiteral("/device"));
  if (!realpath(sys.constData(), resolved)) return false;
  return std::strstr(resolved, "/usb") != nullptr;
}

// One name by the links alone, the way the whole map would give it: the user's link first (its target
// plugged in), then a running simulator's. nullopt when the name is not linked, or its user link points at
// nothing now (then the system's ports may take the number, which only the whole map can tell).
std::optional<PortEntry> ResolveLinkedName(int number) {
  const QString name = ComName(number);
  const QString userDir = UserLinkDir();
  const QString userLink = userDir + QLatin1Char('/') + name;
  CheckExamined(userDir, userLink);
  if (IsSymlink(userLink)) {
    const auto target = ReadLink(userLink);
    const auto device = CharDeviceOf(userLink);
    if (!target || !device) return std::nullopt;
    const bool local = !OnUsbBus(*device) && IsLocalUart(QFileInfo(*device).fileName(), false);
    return PortEntry{name, number, *device, !local, *target, {}};
  }
  const QString dir = SimulatorLinkDir();
  const QString link = dir + QLatin1Char('/') + name;
  if (IsSymlink(link)) {
    if (const auto description = ProbeSimulator(dir, number)) {
      if (const auto device = CharDeviceOf(link))
        return PortEntry{name, number, *device, true, *description, {}};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<PortEntry> ResolvePort(const QString &comName) {
  const auto number = ComNumber(comName);
  if (!number) return std::nullopt;
  // A gateway, with no link of the user's by that name, is the port; a linked name is resolved without
  // listing the system's ports (thousands of system calls, tens of ms).
  std::vector<PortEntry> gateways = UserGateways();
  if (!IsSymlink(UserLinkDir() + QLatin1Char('/') + comName)) {
    for (PortEntry &g : gateways)
      if (g.number == *number) return std::move(g);
  }
  if (auto linked = ResolveLinkedName(*number)) return linked;
  const std::vector<SystemPort> system = SystemPorts();
  for (PortEntry &e : MergePorts(UserLinks(system), gateways, SimulatorLinks(), system))
    if (e.number == *number) return std::move(e);
  return std::nullopt;
}

bool SimulatorAlive(int number) {
  if (number < 0 || number > kMaxPortNumber) return false;
  const QString dir = SimulatorLinkDir();
  if (!IsSymlink(dir + QLatin1Char('/') + ComName(number))) return false;
  return ProbeSimulator(dir, number).has_value();
}

std::unique_ptr<SimulatorLink> SimulatorLink::create(int number, const QString &devicePath,
                                                     const QString &description) {
  if (number < 0 || number > kMaxPortNumber)
    throw platform::Error(
        QStringLiteral("port number %1 is out of range 0..%2").arg(number).arg(kMaxPortNumber));
  const QString name = ComName(number);
  {
    const QString userLink = UserLinkDir() + QLatin1Char('/') + name;
    if (IsSymlink(userLink) && CharDeviceOf(userLink))
      throw platform::Error(QStringLiteral("%1 is the user's link %2").arg(name, userLink));
    for (const GatewayDefinition &d : ReadGateways().gateways)
      if (d.number == number)
        throw platform::Error(QStringLiteral("%1 is the user's gateway in %2").arg(name, GatewayFile()));
  }
  const QString dir = SimulatorLinkDir();
  if (!QDir().mkpath(dir)) throw platform::Error(QStringLiteral("cannot create the folder %1").arg(dir));
  QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  const QString lockPath = LockPathOf(dir, number);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = open(Native(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw platform::Error(QStringLiteral("cannot open %1: %2").arg(lockPath, ErrnoText(errno)));
    if (!SetLock(fd, F_WRLCK, kGuardByte, 2, false)) {
      if (AliveByteHeld(fd)) {
        close(fd);
        throw platform::Error(QStringLiteral("%1 is taken by a running simulator").arg(name));
      }
      // A reader is removing a stale link of this name: it holds the guard only for that.
      if (!SetLock(fd, F_WRLCK, kGuardByte, 2, true)) {
        const int err = errno;
        close(fd);
        throw platform::Error(QStringLiteral("cannot lock %1: %2").arg(lockPath, ErrnoText(err)));
      }
    }
    if (!SameFile(fd, lockPath)) {
      close(fd);
      continue;
    }
    const QString linkPath = dir + QLatin1Char('/') + name;
    struct stat st {};
    if (lstat(Native(linkPath).constData(), &st) == 0 && unlink(Native(linkPath).constData()) != 0) {
      const int err = errno;
      unlink(Native(lockPath).constData());
      close(fd);
      throw platform::Error(QStringLiteral("cannot replace %1: %2").arg(linkPath, ErrnoText(err)));
    }
    if (symlink(Native(devicePath).constData(), Native(linkPath).constData()) != 0) {
      const int err = errno;
      unlink(Native(lockPath).constData());
      close(fd);
      throw platform::Error(QStringLiteral("cannot create %1: %2").arg(linkPath, ErrnoText(err)));
    }
    const QByteArray info = QByteArray::number(static_cast<qint64>(getpid())) + '\n' +
                            description.simplified().toUtf8().left(400) + '\n';
    // On failure only the description is lost; readers fall back to the generic one.
    if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, info.constData(), static_cast<size_t>(info.size()), 0);
    return std::unique_ptr<SimulatorLink>(new SimulatorLink(dir, number, fd));
  }
  throw platform::Error(QStringLiteral("%1 keeps changing; try again").arg(lockPath));
}

QString SimulatorLink::linkPath() const {
  return dir_ + QLatin1Char('/') + name();
}

void SimulatorLink::remove() {
  if (lockFd_ < 0) return;
  unlink(Native(linkPath()).constData());
  unlink(Native(LockPathOf(dir_, number_)).constData());
  close(lockFd_);
  lockFd_ = -1;
}

SimulatorLink::~SimulatorLink() {
  remove();
}

}  // namespace platform::serialcomm
