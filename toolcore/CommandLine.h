#pragma once

// The window's command line, read before the application object exists: --help and --version answer
// without a display, every other argument is ignored (Qt's own, such as -platform, still reach Qt).

#include <QString>
#include <QStringList>

enum class CommandLineAction { Run, Help, Version };

// The first of --help (or -h) and --version decides; without either the window runs.
CommandLineAction ParseCommandLine(const QStringList &arguments);

QString HelpText();
// "lintaro 1.2.3".
QString VersionText(const QString &version);

// What decides whether Qt finds a display: the platform asked for (-platform or QT_QPA_PLATFORM) and the
// sessions the environment names.
struct DisplayEnvironment {
  QString platform;
  QString x11Display;
  QString waylandDisplay;
};
DisplayEnvironment CurrentDisplayEnvironment(const QStringList &arguments);

// Empty when Qt can show the window; otherwise the one line, in Russian and English, that says why not.
// Platforms without a display server (offscreen, vnc, eglfs...) always can.
QString MissingDisplay(const DisplayEnvironment &environment);
