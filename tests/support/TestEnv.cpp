/*
 * Points this process's XDG variables at folders inside a fresh temporary one, and locates and
 * runs programs of the build tree. Child processes inherit the variables, so a TestEnv must exist
 * before registerServer() for the registration to land in the test's folders.
 */
#include "TestEnv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtGlobal>

TestEnv::TestEnv() : dir_(QDir::tempPath() + QStringLiteral("/lintaro-test-XXXXXX")) {
  for (const QString &d : {configHome(), dataHome(), runtimeDir()}) QDir().mkpath(d);
  QFile::setPermissions(runtimeDir(),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  qputenv("XDG_CONFIG_HOME", configHome().toUtf8());
  qputenv("XDG_DATA_HOME", dataHome().toUtf8());
  // This folder is not created here, so the lookup does not fall back to the system's shared data.
  qputenv("XDG_DATA_DIRS", (dir_.path() + QStringLiteral("/nodata")).toUtf8());
  qputenv("XDG_RUNTIME_DIR", runtimeDir().toUtf8());
}

bool TestEnv::isolated() {
  return qEnvironmentVariable("XDG_RUNTIME_DIR")
      .startsWith(QDir::tempPath() + QStringLiteral("/lintaro-test-"));
}

QString TestEnv::buildDir() {
  QString b = qEnvironmentVariable("LINTARO_BUILD_DIR");
  // Without the variable, the root is two folders above the test program: /b/tests/unit gives /b.
  if (b.isEmpty()) b = QCoreApplication::applicationDirPath() + QStringLiteral("/../..");
  return QDir(b).absolutePath();
}

QString TestEnv::program(const QString &relative) {
  return buildDir() + QLatin1Char('/') + relative;
}

QString TestEnv::registerServer() {
  QProcess reg;
  reg.setProcessChannelMode(QProcess::MergedChannels);
  reg.start(program(QStringLiteral("quornasrv/quornasrv")), {QStringLiteral("--register")});
  if (!reg.waitForFinished(15000)) {
    reg.kill();
    reg.waitForFinished(5000);
    return QStringLiteral("quornasrv --register did not finish: ") + reg.errorString();
  }
  if (reg.exitStatus() != QProcess::NormalExit || reg.exitCode() != 0)
    return QStringLiteral("quornasrv --register failed (%1): %2")
        .arg(reg.exitCode())
        .arg(QString::fromLocal8Bit(reg.readAll()).trimmed());
  return {};
}
