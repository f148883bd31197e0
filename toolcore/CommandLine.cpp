/*
 * Turns the argument list into an action, supplies the texts for help and version, and works out
 * whether a display is within reach. The display check has two steps: CurrentDisplayEnvironment
 * collects the settings, then MissingDisplay judges only what it is given, so it can be called
 * with any combination. No state is kept between calls.
 */
#include "CommandLine.h"

#include <QProcessEnvironment>

// Entry 0 is the program's own name and is skipped. The position does not matter otherwise:
// "-platform --help" still gives Help.
CommandLineAction ParseCommandLine(const QStringList &arguments) {
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString &a = arguments[i];
    if (a == QLatin1String("--help") || a == QLatin1String("-h")) return CommandLineAction::Help;
    if (a == QLatin1String("--version")) return CommandLineAction::Version;
  }
  return CommandLineAction::Run;
}

QString HelpText() {
  return QStringLiteral(
      "Usage: lintaro [--help | --version]\n"
      "\n"
      "Finds Modbus RTU devices on serial lines through the Modbus server quornasrv: choose the ports,\n"
      "speeds and addresses in the window and press Поиск. Other arguments are ignored.\n"
      "\n"
      "  --help      show this text\n"
      "  --version   show the program's version\n");
}

QString VersionText(const QString &version) {
  return QStringLiteral("lintaro %1").arg(version);
}

// A -platform at the very end has no value and is passed over. The loop does not stop at a match,
// so the last one given wins.
DisplayEnvironment CurrentDisplayEnvironment(const QStringList &arguments) {
  const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  DisplayEnvironment out{env.value(QStringLiteral("QT_QPA_PLATFORM")), env.value(QStringLiteral("DISPLAY")),
                         env.value(QStringLiteral("WAYLAND_DISPLAY"))};
  // Qt lets -platform (or --platform) win over the variable.
  for (qsizetype i = 1; i + 1 < arguments.size(); ++i)
    if (arguments[i] == QLatin1String("-platform") || arguments[i] == QLatin1String("--platform"))
      out.platform = arguments[i + 1];
  return out;
}

QString MissingDisplay(const DisplayEnvironment &environment) {
  // QT_QPA_PLATFORM may list fallbacks ("wayland;xcb") and options ("xcb:option"): any one that finds
  // its display will do.
  const QStringList platforms = environment.platform.split(QLatin1Char(';'), Qt::SkipEmptyParts);
  // Without a choice Qt tries Wayland when a session names it, else X11.
  if (platforms.isEmpty() && (!environment.waylandDisplay.isEmpty() || !environment.x11Display.isEmpty()))
    return {};
  // With "wayland;xcb" and only DISPLAY set, the first entry finds nothing and the second returns
  // success.
  for (const QString &entry : platforms) {
    const QString name = entry.section(QLatin1Char(':'), 0, 0).trimmed();
    if (name == QLatin1String("xcb")) {
      if (!environment.x11Display.isEmpty()) return {};
    } else if (name.startsWith(QLatin1String("wayland"))) {
      if (!environment.waylandDisplay.isEmpty()) return {};
    } else {
      return {};
    }
  }
  // Reached when no listed platform has its display, or when none is listed and both display
  // variables are empty.
  return QStringLiteral(
      "lintaro: нет дисплея (не заданы DISPLAY и WAYLAND_DISPLAY) / no display (neither DISPLAY nor "
      "WAYLAND_DISPLAY is set)");
}
