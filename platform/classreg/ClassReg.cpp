#include "ClassReg.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>

namespace platform::classreg {

namespace {
QString RelativePath(const QUuid &clsid) {
  return QStringLiteral("Quorna/classes/") + FileNameOf(clsid);
}
}  // namespace

QString FileNameOf(const QUuid &clsid) {
  return clsid.toString(QUuid::WithBraces).toUpper() + QStringLiteral(".ini");
}

QString UserFile(const QUuid &clsid) {
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/') +
         RelativePath(clsid);
}

std::optional<Registration> Find(const QUuid &clsid) {
  const QString path = QStandardPaths::locate(QStandardPaths::GenericDataLocation, RelativePath(clsid));
  if (path.isEmpty()) return std::nullopt;
  QSettings ini(path, QSettings::IniFormat);
  if (ini.status() != QSettings::NoError) return std::nullopt;
  Registration reg;
  reg.file = path;
  ini.beginGroup(QStringLiteral("Server"));
  // A value with a comma would come back as a list; the version is read as the text it is.
  reg.version = ini.value(QStringLiteral("Version")).toStringList().join(QLatin1Char(','));
  reg.localServer = ini.value(QStringLiteral("LocalServer")).toString();
  bool ok = false;
  const int port = ini.value(QStringLiteral("Port")).toInt(&ok);
  reg.port = ok && port > 0 && port < 65536 ? port : 0;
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
