/*
 * Looks up, writes and removes one small INI file per class ID. A lookup takes the first match in
 * the user's and then the system's data folders, while writing and removing touch the user's
 * folder alone, so Find may still return a registration after RemoveUser succeeds. Reader and
 * writer build the path from the same helper and agree on the three keys. Find throws on an
 * unreadable file; the other two return false with a text.
 */
#include "ClassReg.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <stdexcept>
#include <utility>

namespace platform::classreg {

namespace {
QString RelativePath(const QUuid &clsid) {
  return QStringLiteral("Quorna/classes/") + FileNameOf(clsid);
}
}  // namespace

QString FileNameOf(const QUuid &clsid) {
  // QUuid prints lower-case digits, and file names may be case-sensitive, so hand-made files need
  // upper case too.
  return clsid.toString(QUuid::WithBraces).toUpper() + QStringLiteral(".ini");
}

QString UserFile(const QUuid &clsid) {
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/') +
         RelativePath(clsid);
}

std::optional<Registration> Find(const QUuid &clsid) {
  const QString path = QStandardPaths::locate(QStandardPaths::GenericDataLocation, RelativePath(clsid));
  if (path.isEmpty()) return std::nullopt;
  // Read directly: QSettings caches files per process and could miss a fresh registration.
  QFile f(path);
  // A registration that is there but cannot be read is not a missing one: the user must learn why.
  if (!f.open(QIODevice::ReadOnly)) {
    throw std::runtime_error(QStringLiteral("Не удается прочитать регистрацию сервера ModBus %1: %2")
                                 .arg(path, f.errorString())
                                 .toStdString());
  }
  const QByteArray text = f.read(64 * 1024);
  // A failed read may return an empty array just like an empty file; error() tells them apart.
  if (f.error() != QFileDevice::NoError) {
    throw std::runtime_error(QStringLiteral("Не удается прочитать регистрацию сервера ModBus %1: %2")
                                 .arg(path, f.errorString())
                                 .toStdString());
  }
  Registration reg;
  reg.file = path;
  bool inServer = false;
  bool seenVersion = false, seenServer = false, seenPort = false;  // the first of duplicate keys counts
  for (QByteArray line : text.split('\n')) {
    line = line.trimmed();
    if (line.startsWith('[')) {
      inServer = line.compare("[Server]", Qt::CaseInsensitive) == 0;
      continue;
    }
    const qsizetype eq = line.indexOf('=');
    // Skips keys outside [Server], lines without "=" and lines with nothing before it.
    if (!inServer || eq <= 0) continue;
    const QByteArray key = line.left(eq).trimmed().toLower();
    const QString value = QString::fromUtf8(line.mid(eq + 1).trimmed());
    // The flag is set only once the key matches; a repeated key then fits no branch and is
    // dropped.
    if (key == "version" && !std::exchange(seenVersion, true)) {
      reg.version = value;
    } else if (key == "localserver" && !std::exchange(seenServer, true)) {
      reg.localServer = value;
    } else if (key == "port" && !std::exchange(seenPort, true)) {
      bool ok = false;
      const int port = value.toInt(&ok);
      // "70000" and "abc" both become 0, the same as a missing port.
      reg.port = ok && port > 0 && port < 65536 ? port : 0;
    }
  }
  return reg;
}

bool WriteUser(const QUuid &clsid, const Registration &reg, QString *error) {
  const QString path = UserFile(clsid);
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
    if (error) *error = QStringLiteral("cannot create the folder of %1").arg(path);
    return false;
  }
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Text)) {
    if (error) *error = QStringLiteral("cannot write %1: %2").arg(path, f.errorString());
    return false;
  }
  QByteArray text = "[Server]\n";
  text += "Version=" + reg.version.toUtf8() + '\n';
  text += "LocalServer=" + reg.localServer.toUtf8() + '\n';
  text += "Port=" + QByteArray::number(reg.port > 0 ? reg.port : kDefaultPort) + '\n';
  // The result needs no check here: QSaveFile remembers a failed write and commit() then fails,
  // leaving the old file in place.
  f.write(text);
  if (!f.commit()) {
    if (error) *error = QStringLiteral("cannot write %1: %2").arg(path, f.errorString());
    return false;
  }
  return true;
}

bool RemoveUser(const QUuid &clsid, QString *error) {
  const QString path = UserFile(clsid);
  if (!QFile::exists(path)) return true;
  if (QFile::remove(path)) return true;
  if (error) *error = QStringLiteral("cannot remove %1").arg(path);
  return false;
}

}  // namespace platform::classreg
