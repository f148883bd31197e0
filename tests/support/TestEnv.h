#pragma once

#include <QString>
#include <QTemporaryDir>

// Gives a test process its own XDG folders, so nothing touches the user's files and
// parallel tests never meet each other's servers, simulators or settings.
class TestEnv {
 public:
  TestEnv();
  TestEnv(const TestEnv &) = delete;
  TestEnv &operator=(const TestEnv &) = delete;

  QString root() const { return dir_.path(); }
  QString configHome() const { return dir_.path() + QStringLiteral("/config"); }
  QString dataHome() const { return dir_.path() + QStringLiteral("/data"); }
  QString runtimeDir() const { return dir_.path() + QStringLiteral("/run"); }

  // True while a TestEnv's folders are this process's XDG folders.
  static bool isolated();
  // Folder of the build tree (set by ctest), where the programs lie.
  static QString buildDir();
  // Absolute path of a program of the build tree, such as "quornasrv/quornasrv".
  static QString program(const QString &relative);
  // Registers the build's quornasrv as the local server, in this process's XDG folders: empty, or what
  // went wrong.
  static QString registerServer();

 private:
  QTemporaryDir dir_;
};
