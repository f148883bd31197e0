#include <QApplication>
#include <QIcon>
#include <QLocale>
#include <cstdio>

#include "CommandLine.h"
#include "DataModuleUnit.h"
#include "MainFormUnit.h"
#include "Messages.h"
#include "QtTranslations.h"

int main(int argc, char *argv[]) {
  // Read before QApplication, which needs a display and aborts without one.
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  switch (ParseCommandLine(arguments)) {
    case CommandLineAction::Help:
      std::fputs(HelpText().toLocal8Bit().constData(), stdout);
      return 0;
    case CommandLineAction::Version:
      std::fputs((VersionText(QStringLiteral(LINTARO_VERSION)) + QLatin1Char('\n')).toLocal8Bit().constData(),
                 stdout);
      return 0;
    case CommandLineAction::Run:
      break;
  }
  if (const QString missing = MissingDisplay(CurrentDisplayEnvironment(arguments)); !missing.isEmpty()) {
    std::fputs((missing + QLatin1Char('\n')).toLocal8Bit().constData(), stderr);
    return 1;
  }

  QApplication app(argc, argv);
  InstallQtTranslations(app, QLocale());
  // Ties the window to the installed desktop entry and its icon (on Wayland and in task bars).
  QGuiApplication::setDesktopFileName(QStringLiteral("org.lintaro.Lintaro"));
  QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("lintaro")));
  // The application title: the caption of every message box.
  platform::BoxMessageSink messages(QStringLiteral("Поиск устройства"));
  TMainForm form(messages);
  int result = 0;
  {
    // The module goes before the window.
    TMainDM dm(form);
    form.SetMainDM(dm);
    form.show();
    result = QApplication::exec();
  }
  return result;
}
