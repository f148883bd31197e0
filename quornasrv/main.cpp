#include <QCoreApplication>

#include "Options.h"

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("quornasrv"));
  QStringList args = QCoreApplication::arguments();
  args.removeFirst();
  return quornasrv::Run(args);
}
