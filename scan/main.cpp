/*
 * Turns the command line into one action and an exit status. Help, version, usage errors and the
 * port list are answered at once; a scan first needs a usable registered server, then runs a
 * Scanner inside the event loop until its Finished signal ends the loop with the status.
 */
#include <QCoreApplication>
#include <cstdio>

#include "Error.h"
#include "PortMapText.h"
#include "ScanOptions.h"
#include "Scanner.h"
#include "ServerVersion.h"
#include "StopSignals.h"

namespace {

// Writes UTF-8 whatever the locale; there is no flush here, so text for stdout may wait in the
// buffer until the program exits.
void Print(std::FILE *file, const QString &text) {
  const QByteArray bytes = text.toUtf8();
  std::fwrite(bytes.constData(), 1, size_t(bytes.size()), file);
}

}  // namespace

int main(int argc, char *argv[]) {
  // Before any thread, so the stop signals arrive through the loop only.
  platform::StopSignals stopSignals;
  QCoreApplication app(argc, argv);
  const ScanCommandLine line = ParseScanCommandLine(QCoreApplication::arguments());
  switch (line.command) {
    case ScanCommand::Help:
      Print(stdout, line.text);
      return 0;
    case ScanCommand::Version:
      Print(stdout, ScanVersionText(QStringLiteral(LINTARO_VERSION)) + u'\n');
      return 0;
    case ScanCommand::UsageError:
      Print(stderr, QStringLiteral("lintaro-scan: %1\nПодробнее: lintaro-scan --help\n").arg(line.text));
      return kExitUnusable;
    case ScanCommand::ListPorts:
      // Refused before enumerating, since the list covers this machine and a host would be
      // silently ignored.
      if (!line.options.host.isEmpty()) {
        Print(stderr,
              QStringLiteral("lintaro-scan: --list-ports показывает порты только этого компьютера\n"));
        return kExitUnusable;
      }
      try {
        Print(stdout, PortMapText(platform::serialcomm::EnumeratePorts(), SystemPortDetails));
      } catch (...) {
        Print(stderr,
              QStringLiteral("lintaro-scan: %1\n").arg(platform::ErrorText(std::current_exception())));
        return kExitUnusable;
      }
      return 0;
    case ScanCommand::Scan:
      break;
  }

  // Checked for a scan only, so help, version and the port list work without a registered server.
  const ServerVersionCheck check = CheckServerVersion(RegisteredServerVersion());
  if (check.result != ServerVersionResult::Usable) {
    Print(stderr, QStringLiteral("lintaro-scan: %1\n").arg(check.message));
    return kExitUnusable;
  }
  // Goes to standard error to keep standard output to the scan's rows.
  if (!line.options.defaulted.isEmpty())
    Print(stderr, QStringLiteral("lintaro-scan: по умолчанию %1\n")
                      .arg(line.options.defaulted.join(QStringLiteral(", "))));

  // Keeps a reference to line.options; line lives until main returns, so it outlasts the scanner.
  Scanner scanner(line.options, stdout, stderr);
  // Connected before Start so that the end of the run is not missed; the status becomes the result
  // of exec.
  QObject::connect(&scanner, &Scanner::Finished, &app, [](int status) { QCoreApplication::exit(status); });
  if (stopSignals.isValid()) stopSignals.watch([&scanner] { scanner.Interrupt(); });
  scanner.Start();
  return QCoreApplication::exec();
}
