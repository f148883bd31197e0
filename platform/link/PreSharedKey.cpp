/*
 * Creates, loads and wipes the key shared by client and server, and sets up TLS to authenticate
 * with it. CreateKeyFile writes random bytes as hex into a private file; LoadKey checks the opened
 * file's type, owner, mode and size before ParseKey decodes the text. PskTlsConfiguration supplies
 * the connection settings, and IsPskSession checks the finished handshake against them. Buffers
 * with key material are overwritten as soon as they are done with, and errno is saved before such
 * cleanup can change it. The error pointers must not be null.
 */
#include "PreSharedKey.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSslCipher>
#include <QSslSocket>
#include <QStandardPaths>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

namespace platform::ole {

namespace {

// A key file is a line of text; anything much longer is not one.
constexpr qint64 kMaxKeyFileSize = 4096;

QString Errno(int e) {
  return QString::fromLocal8Bit(std::strerror(e));
}

QString Mode(mode_t mode) {
  // Keeps the permission bits and drops the file type: 0100644 is shown as "0644".
  return QStringLiteral("0%1").arg(mode & 07777, 3, 8, QLatin1Char('0'));
}

bool IsHex(const QByteArray &text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Overwrites a buffer we own alone; a shared one is left to its other owner.
void WipeBytes(QByteArray &bytes) {
  // On a shared buffer begin() would first make a private copy, and the zeros would go into that
  // copy instead of the key.
  if (!bytes.isEmpty() && bytes.isDetached()) std::fill(bytes.begin(), bytes.end(), '\0');
  bytes.clear();
}

bool WriteAll(int fd, const QByteArray &bytes) {
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
    // A signal that interrupts the call before anything is written is no failure; a partial write
    // continues from done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

// The system service's folder and group (debian/lintaro.quornasrv.sysusers): root makes the key there and
// hands the file to the service's user, who must be able to pass through the folder to reach it.
constexpr char kServiceFolder[] = "/etc/quornasrv";
constexpr char kServiceGroup[] = "quornasrv";

std::optional<gid_t> ServiceGroup() {
  struct group entry {};
  struct group *found = nullptr;
  std::array<char, 4096> buffer{};
  // An unknown group is reported as success with a null result, so both have to be tested.
  if (::getgrnam_r(kServiceGroup, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return std::nullopt;
  return found->gr_gid;
}

// The folder of the key: made private when we make it, used as it is when it exists. The service's
// folder is made 0750 with the service's group when that group exists, so its user can read its key.
bool EnsureFolder(const QString &path, QString *error) {
  const QString dir = QFileInfo(path).absolutePath();
  if (QFileInfo(dir).isDir()) return true;
  if (!QDir().mkpath(dir)) {
    *error = QStringLiteral("cannot create the folder %1").arg(dir);
    return false;
  }
  const QString service = QString::fromLatin1(kServiceFolder);
  // The added slash keeps a sibling such as /etc/quornasrv-old from counting as the service's
  // folder.
  const auto group =
      dir == service || dir.startsWith(service + QLatin1Char('/')) ? ServiceGroup() : std::nullopt;
  const QByteArray d = QFile::encodeName(dir);
  if (group) {
    // An owner of -1 leaves the owner as it is. Mode 0750 lets the group enter and list the folder
    // but not add or remove files.
    if (::chown(d.constData(), uid_t(-1), *group) != 0 || ::chmod(d.constData(), 0750) != 0) {
      *error = QStringLiteral("cannot give the folder %1 to the group %2: %3")
                   .arg(dir, QString::fromLatin1(kServiceGroup), Errno(errno));
      return false;
    }
  } else if (::chmod(d.constData(), 0700) != 0) {
    *error = QStringLiteral("cannot make the folder %1 private: %2").arg(dir, Errno(errno));
    return false;
  }
  return true;
}

}  // namespace

PreSharedKey &PreSharedKey::operator=(const PreSharedKey &other) {
  if (this != &other) {
    // The self-assignment test matters because this would destroy the key being copied. Copies
    // share one buffer, so its bytes are zeroed when the last holder lets go.
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

PreSharedKey &PreSharedKey::operator=(PreSharedKey &&other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

PreSharedKey::~PreSharedKey() {
  wipe();
}

void PreSharedKey::wipe() {
  WipeBytes(bytes_);
}

QByteArray PskIdentity() {
  return QByteArrayLiteral("quorna");
}

QString DefaultKeyPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/Quorna/quornasrv.key");
}

std::optional<PreSharedKey> ParseKey(const QByteArray &text, QString *error) {
  QByteArray t = text.trimmed();
  QByteArray bytes;
  // Hex is tried first because hex digits are also valid base64: 64 of them give 32 bytes here,
  // not the 48 that base64 would make of them.
  if (!t.isEmpty() && t.size() % 2 == 0 && IsHex(t)) {
    bytes = QByteArray::fromHex(t);
  } else {
    // The strict option rejects stray characters; by default they are skipped, and a typing error
    // would silently produce a different key.
    auto decoded = QByteArray::fromBase64Encoding(t, QByteArray::AbortOnBase64DecodingErrors);
    if (decoded) bytes = std::move(*decoded);
  }
  WipeBytes(t);
  // The limits apply to the decoded bytes, not to the characters in the file.
  if (bytes.size() < kMinKeyBytes || bytes.size() > kMaxKeyBytes) {
    WipeBytes(bytes);
    *error = QStringLiteral("it holds no key: a key is %1 to %2 bytes written as hex digits or base64")
                 .arg(kMinKeyBytes)
                 .arg(kMaxKeyBytes);
    return std::nullopt;
  }
  return PreSharedKey(std::move(bytes));
}

std::optional<PreSharedKey> LoadKey(const QString &path, QString *error, bool *missing) {
  if (missing) *missing = false;
  const QByteArray p = QFile::encodeName(path);
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one; both kinds are then refused as not regular.
  const int fd = ::open(p.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int e = errno;
    // Set only when the file does not exist, so a caller can tell that from a key file that is
    // there but unusable.
    if (missing) *missing = e == ENOENT;
    *error = e == ENOENT ? QStringLiteral("there is no key file %1").arg(path)
                         : QStringLiteral("cannot open the key file %1: %2").arg(path, Errno(e));
    return std::nullopt;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Examines the open descriptor rather than the path, so the checks apply to the very file that
  // is read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    *error = QStringLiteral("cannot examine the key file %1: %2").arg(path, Errno(errno));
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = QStringLiteral("the key file %1 is not a regular file").arg(path);
    return std::nullopt;
  }
  // This holds for root as well: a process with effective uid 0 refuses a key owned by uid 1000.
  if (st.st_uid != ::geteuid()) {
    *error = QStringLiteral("the key file %1 belongs to another user (uid %2)").arg(path).arg(st.st_uid);
    return std::nullopt;
  }
  // Any group or other bit is too much: 0640 leaves 040 and is refused, 0600 leaves 0.
  if ((st.st_mode & 077) != 0) {
    *error = QStringLiteral(
                 "the key file %1 can be read or changed by other users (mode %2); "
                 "make it private with: chmod 600 %1")
                 .arg(path, Mode(st.st_mode));
    return std::nullopt;
  }
  if (st.st_size > kMaxKeyFileSize) {
    *error = QStringLiteral("the key file %1 is too large to be a key file").arg(path);
    return std::nullopt;
  }
  // Allocated at full size once, since a growing buffer could leave unwiped copies of the key text
  // in freed memory.
  QByteArray text(kMaxKeyFileSize + 1, '\0');
  qsizetype got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, text.data() + got, size_t(text.size() - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      WipeBytes(text);
      *error = QStringLiteral("cannot read the key file %1: %2").arg(path, Errno(e));
      return std::nullopt;
    }
    if (n == 0) break;
    got += n;
    if (got >= text.size()) break;
  }
  // Shrinks in place, so the buffer is still ours to wipe.
  text.truncate(got);
  QString why;
  auto key = ParseKey(text, &why);
  WipeBytes(text);
  if (!key) {
    *error = QStringLiteral("the key file %1 is unusable: %2").arg(path, why);
    return std::nullopt;
  }
  return key;
}

bool CreateKeyFile(const QString &path, bool overwrite, QString *error) {
  if (!EnsureFolder(path, error)) return false;
  // kKeyBytes must be a multiple of four, or the copy below would read past the array.
  std::array<quint32, kKeyBytes / 4> words{};
  QRandomGenerator::system()->generate(words.begin(), words.end());
  QByteArray raw(reinterpret_cast<const char *>(words.data()), kKeyBytes);
  std::fill(words.begin(), words.end(), 0u);
  QByteArray text = raw.toHex() + '\n';
  WipeBytes(raw);

  const QByteArray p = QFile::encodeName(path);
  QByteArray target = p;
  int fd = -1;
  if (overwrite) {
    // A new file beside the old one, renamed over it: no moment with a half-written key.
    target = p + ".XXXXXX";
    // mkostemp puts the real name into target, which the rename and the cleanup rely on.
    fd = ::mkostemp(target.data(), O_CLOEXEC);
  } else {
    // O_EXCL joins the existence test and the creation in one step, so an existing key is never
    // overwritten here.
    fd = ::open(p.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    const int e = errno;
    WipeBytes(text);
    *error = e == EEXIST ? QStringLiteral(
                               "the key file %1 already exists; --force replaces it (clients that "
                               "hold the old key can no longer connect)")
                               .arg(path)
                         : QStringLiteral("cannot create the key file %1: %2").arg(path, Errno(e));
    return false;
  }
  // fchmod sets the exact mode whatever the umask was. fsync comes before the rename so that a
  // crash does not leave the final name on a file whose contents never reached the disk.
  const bool written = ::fchmod(fd, 0600) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
  const int e = errno;
  WipeBytes(text);
  ::close(fd);
  if (!written) {
    ::unlink(target.constData());
    *error = QStringLiteral("cannot write the key file %1: %2").arg(path, Errno(e));
    return false;
  }
  if (overwrite && ::rename(target.constData(), p.constData()) != 0) {
    const int re = errno;
    ::unlink(target.constData());
    *error = QStringLiteral("cannot replace the key file %1: %2").arg(path, Errno(re));
    return false;
  }
  return true;
}

QSslConfiguration PskTlsConfiguration() {
  QSslConfiguration c = QSslConfiguration::defaultConfiguration();
  // The suites below belong to TLS 1.2, as 1.3 has its own set, and IsPskSession accepts no other
  // version.
  c.setProtocol(QSsl::TlsV1_2);
  // Each suite adds an ephemeral Diffie-Hellman exchange, so a key that leaks later does not open
  // recorded traffic.
  QList<QSslCipher> ciphers;
  for (const char *name :
       {"ECDHE-PSK-CHACHA20-POLY1305", "DHE-PSK-AES256-GCM-SHA384", "DHE-PSK-CHACHA20-POLY1305",
        "DHE-PSK-AES128-GCM-SHA256", "ECDHE-PSK-AES256-CBC-SHA384"}) {
    const QSslCipher cipher(QString::fromLatin1(name));
    // A name the TLS library does not know yields a null cipher and is left out.
    if (!cipher.isNull()) ciphers.append(cipher);
  }
  c.setCiphers(ciphers);
  // The key authenticates both ends; there are no certificates to check.
  c.setPeerVerifyMode(QSslSocket::VerifyNone);
  c.setCaCertificates({});
  c.setSslOption(QSsl::SslOptionDisableSessionTickets, true);
  c.setSslOption(QSsl::SslOptionDisableSessionPersistence, true);
  c.setPreSharedKeyIdentityHint(PskIdentity());
  return c;
}

bool IsPskSession(const QSslSocket &socket) {
  if (!socket.isEncrypted()) return false;
  const QSslCipher c = socket.sessionCipher();
  // With certificate checks off, encryption alone says nothing about the peer; the cipher must
  // show that the shared key did the authentication.
  return !c.isNull() && c.authenticationMethod() == QLatin1String("PSK") &&
         socket.sessionProtocol() == QSsl::TlsV1_2;
}

}  // namespace platform::ole
