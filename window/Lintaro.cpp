#include <QApplication>
#include <QIcon>

#include "DataModuleUnit.h"
#include "MainFormUnit.h"
#include "Messages.h"

int main(int argc, char *argv[]) {
  QApplication app(argc, argv);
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
