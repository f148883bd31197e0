#include <QCoreApplication>

#include "Options.h"

int main(int argc, char **argv) {
  // Qt's own event loop rather than GLib's: GLib rounds every timer up to a whole millisecond (an answer
  // time ran up to 1 ms long) and wakes itself for every change of a socket notifier, a pass of its own
  // after each write to a client.
  qputenv("QT_NO_GLIB", "1");
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("quornasrv"));
  QStringList args = QCoreApplication::arguments();
  args.removeFirst();
  return quornasrv::Run(args);
}
