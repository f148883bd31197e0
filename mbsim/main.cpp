// mbsim: Modbus RTU devices on a pseudo-terminal linked as COMn.

#include "Simulator.h"

#include <SerialComm.h>
#include "Error.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

#include "StopSignals.h"

namespace {

// Only prints and hands back the status, so main has to return what it gets from here. Status 2
// keeps a bad command line apart from a failure of the line itself, which ends with 1.
int Usage(const QString &error) {
  std::fprintf(stderr, "mbsim: %s\nTry mbsim --help.\n", qPrintable(error));
  return 2;
}

}  // namespace

// Settles the whole command line before a Simulator exists, so a wrong option or device never gets
// as far as opening a pseudo-terminal. From then on the event loop runs until a stop signal or
// failed() ends it.
int main(int argc, char *argv[]) {
  // Before any thread exists, so the stop signals arrive only through the descriptor.
  platform::StopSignals stopSignals;
  if (!stopSignals.isValid()) {
    std::fprintf(stderr, "mbsim: %s\n", qPrintable(stopSignals.errorText()));
    return 1;
  }

  // Qt's own event loop rather than GLib's, which rounds every timer up to a whole millisecond: a
  // --wire-time answer or a delay=MS fault would come later than asked.
  qputenv("QT_NO_GLIB", "1");
  // The variable has to be set by now: the application object picks its event dispatcher while it
  // is constructed.
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("mbsim"));
  QCoreApplication::setApplicationVersion(QStringLiteral(LINTARO_VERSION));
  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("Modbus RTU devices on a pseudo-terminal linked as COMn.\n"
                     "Prints \"READY COMn /dev/pts/N\" once it answers.\n\n") +
      mbsim::DeviceSyntax() +
      QStringLiteral("\n\nExit status: 0 stopped by a signal, 1 failed, 2 bad command line."));
  parser.addHelpOption();
  parser.addVersionOption();
  const QCommandLineOption portOption(
      QStringLiteral("port"), QStringLiteral("The line's name, COM0..COM255."), QStringLiteral("COMn"));
  const QCommandLineOption speedOption(QStringLiteral("speed"),
                                       QStringLiteral("The line's speed in baud (default 19200)."),
                                       QStringLiteral("baud"), QStringLiteral("19200"));
  const QCommandLineOption wireOption(
      QStringLiteral("wire-time"),
      QStringLiteral("Answer after the time the request, the quiet that ends it and the answer take on "
                     "the wire, at the line's bits per character."));
  const QCommandLineOption verboseOption(QStringLiteral("verbose"),
                                         QStringLiteral("Every frame in hex on stderr."));
  const QCommandLineOption floodOption(QStringLiteral("flood"),
                                       QStringLiteral("Put junk on the line without a pause, at its speed."));
  const QCommandLineOption misheardOption(
      QStringLiteral("misheard"),
      QStringLiteral("At another speed than the line's, answer anyway with the bytes garbled, as a master "
                     "at the wrong speed reads a real device."));
  parser.addOptions({portOption, speedOption, wireOption, verboseOption, floodOption, misheardOption});
  parser.addPositionalArgument(QStringLiteral("DEVICE"), QStringLiteral("ADDR:STYLE[:OPTION]..."),
                               QStringLiteral("DEVICE..."));
  // parse() rather than process(), which would print and exit by itself with status 1 on a bad
  // option. Help and version are looked at only once parsing succeeded, so an unknown option
  // beside --help is still an error.
  if (!parser.parse(QCoreApplication::arguments())) return Usage(parser.errorText());
  if (parser.isSet(QStringLiteral("help"))) {
    std::fputs(qPrintable(parser.helpText()), stdout);
    return 0;
  }
  if (parser.isSet(QStringLiteral("version"))) {
    std::printf("mbsim %s\n", LINTARO_VERSION);
    return 0;
  }

  mbsim::Options options;
  // Without --port the value is an empty text, since this option has no default; the isSet() test
  // below refuses that case whatever the number came out as.
  const auto port = platform::serialcomm::ComNumber(parser.value(portOption));
  if (!parser.isSet(portOption) || !port) return Usage(QStringLiteral("--port must be COM0..COM255"));
  options.port = *port;
  bool ok = false;
  options.speed = parser.value(speedOption).toInt(&ok);
  if (!ok || !mbsim::IsStandardSpeed(options.speed))
    return Usage(QStringLiteral("--speed must be a serial line speed such as 9600 or 19200"));
  options.wireTime = parser.isSet(wireOption);
  options.verbose = parser.isSet(verboseOption);
  options.flood = parser.isSet(floodOption);
  options.misheard = parser.isSet(misheardOption);
  // With no DEVICE given the loop adds nothing, and the simulator starts with an empty device
  // list.
  for (const QString &text : parser.positionalArguments()) {
    QString error;
    auto device = mbsim::ParseDevice(text, &error);
    if (!device) return Usage(error);
    // Compared with the devices accepted so far, so addresses in the list stay unique and the
    // second of two equal ones is refused.
    for (const mbsim::DeviceConfig &other : options.devices)
      if (other.address == device->address)
        return Usage(QStringLiteral("two devices with address %1").arg(device->address));
    options.devices.push_back(std::move(*device));
  }

  // Declared after app, so it is destroyed first, while the application object its timers and
  // notifiers depend on still exists.
  mbsim::Simulator simulator(std::move(options));
  try {
    simulator.start();
  } catch (const platform::Error &e) {
    std::fprintf(stderr, "mbsim: %s\n", qPrintable(e.text()));
    return 1;
  }
  // start() reports its own trouble by throwing; this covers a line that breaks later. exit() only
  // ends the loop, so main still returns normally and the destructors run.
  QObject::connect(&simulator, &mbsim::Simulator::failed, &app, [](const QString &error) {
    std::fprintf(stderr, "mbsim: %s\n", qPrintable(error));
    QCoreApplication::exit(1);
  });
  stopSignals.watch([] { QCoreApplication::exit(0); });

  std::printf("READY %s %s\n", qPrintable(simulator.comName()), qPrintable(simulator.devicePath()));
  // Output to a pipe is buffered in full, and a program waiting for the READY line would otherwise
  // not see it while the loop runs.
  std::fflush(stdout);
  return app.exec();  // the simulator's destructor removes the link
}
