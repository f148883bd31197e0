#include <QApplication>

#include "DataModuleUnit.h"
#include "MainFormUnit.h"
#include "Messages.h"

int main(int argc, char *argv[]) {
  QApplication app(argc, argv);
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
