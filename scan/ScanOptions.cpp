/*
 * Turns the command line into a ScanCommandLine: a command, the options and, for help or an error,
 * a text. ParseScanCommandLine lets Qt split the arguments, settles help, version and port listing
 * first, then checks the scan's options one by one and returns at the first bad one. The list
 * parsers report a bad text as an empty list, which works because a good text yields at least one
 * item. Options left out get their defaults, and those worth announcing are noted in defaulted.
 */
#include "ScanOptions.h"

#include <QCommandLineParser>
#include <QRegularExpression>

#include "AddrList.h"
#include "SerialComm.h"
#include "SweepOrder.h"

using QuornaSrv_TLB::TxParity;

namespace {

constexpr int kMaxAttempts = 10;
constexpr int kMaxAnswerMs = 60000;

const QString kDefaultSpeeds = QStringLiteral("9600,19200");
const QString kDefaultAddresses = QStringLiteral("1-247");
constexpr int kDefaultAnswerMs = 100;

// Empty parts are kept on purpose, so that a stray comma is seen as an error: "1,,2" gives "1", ""
// and "2", and ParseStopBits refuses the empty item. An empty text gives one empty item, not an
// empty list.
QStringList Items(const QString &text) {
  QStringList items;
  for (const QString &item : text.split(QLatin1Char(','), Qt::KeepEmptyParts)) items << item.trimmed();
  return items;
}

// A number of the speed list, or -1.
int SpeedIndex(const QString &text) {
  // The match is by exact text, so the speed must be spelled as in ComSpeeds().
  return int(ComSpeeds().indexOf(text));
}

// Both bounds are inclusive. out is written only on success, so a default already in it survives a
// bad text; a number too large for int fails through ok.
bool ParseCount(const QString &text, int low, int high, int &out) {
  bool ok = false;
  const int value = text.trimmed().toInt(&ok);
  if (!ok || value < low || value > high) return false;
  out = value;
  return true;
}

QString HelpText() {
  return QStringLiteral(
      "Usage: lintaro-scan [OPTION]... PORT...\n"
      "Finds Modbus RTU devices on the serial ports PORT (COMn, as lintaro names them) through the Modbus\n"
      "server quornasrv, as the window's search does: every address at every speed, one request at a time\n"
      "on a port, the ports in parallel. Writes one line per result to standard output, progress and a\n"
      "summary per port and setting to standard error.\n"
      "\n"
      "  -b, --speeds LIST      speeds: a list and ranges over 300..115200, e.g. 9600,19200 or 1200-115200\n"
      "                         (default 9600,19200)\n"
      "  -P, --parity LIST      parities: none, even, odd (default none)\n"
      "  -s, --stop-bits LIST   stop bits: 1, 2 or 1,2 (default 1)\n"
      "  -a, --addresses TEXT   addresses as the window takes them, e.g. \"1, 2, 10-20\" (default 1-247)\n"
      "  -r, --attempts N       attempts per request, 1..10 (default 1)\n"
      "  -t, --answer-time MS   answer time in milliseconds, 1..60000 (default 100)\n"
      "  -1, --stop-on-found    stop after the first device found\n"
      "  -m, --max-devices N    stop after N devices found\n"
      "  -H, --host NAME[:PORT] use the quornasrv of another computer (TLS with the shared key)\n"
      "      --csv              write the rows as the window's CSV file (UTF-8, ';')\n"
      "      --json             write the rows as JSON Lines\n"
      "      --found-only       write only the rows of found devices\n"
      "      --list-ports       list the serial ports with what the system knows of them, and exit\n"
      "  -h, --help             show this text and exit\n"
      "      --version          show the program's version and exit\n"
      "\n"
      "Exit status: 0 when a device answered, 1 when none did, 2 for a usage error or a port or server\n"
      "that could not be used, 130 when interrupted (Ctrl-C).\n");
}

}  // namespace

QList<int> ParseSpeeds(const QString &text) {
  QList<int> speeds;
  for (const QString &item : Items(text)) {
    // A single speed has one part, which is both first and last, so it runs through the loop below
    // as a range of one.
    const QStringList ends = item.split(QLatin1Char('-'));
    if (ends.size() > 2) return {};
    const int from = SpeedIndex(ends.first().trimmed());
    const int to = SpeedIndex(ends.last().trimmed());
    // Ends are compared as positions in ComSpeeds(), and a range covers the listed speeds between
    // them. A reversed range is refused, not swapped, and one bad item voids the whole list.
    if (from < 0 || to < 0 || from > to) return {};
    for (int i = from; i <= to; ++i) {
      const int speed = ComSpeeds()[i].toInt();
      // Repeats keep their first place: "9600,9600-19200" gives 9600 once, then the listed speeds
      // after it up to 19200.
      if (!speeds.contains(speed)) speeds << speed;
    }
  }
  return speeds;
}

QList<TxParity> ParseParities(const QString &text) {
  QList<TxParity> parities;
  for (const QString &item : Items(text)) {
    // Lowered first, so "Even" and "E" are accepted as well.
    const QString name = item.toLower();
    TxParity parity;
    if (name == QLatin1String("none") || name == QLatin1String("n"))
      parity = QuornaSrv_TLB::paNone;
    else if (name == QLatin1String("even") || name == QLatin1String("e"))
      parity = QuornaSrv_TLB::paEven;
    else if (name == QLatin1String("odd") || name == QLatin1String("o"))
      parity = QuornaSrv_TLB::paOdd;
    else
      return {};
    // Spellings of one parity merge here: "n,none,e" gives none and even, so no setting is swept
    // twice.
    if (!parities.contains(parity)) parities << parity;
  }
  return parities;
}

QList<int> ParseStopBits(const QString &text) {
  QList<int> stopBits;
  for (const QString &item : Items(text)) {
    // Compared as text, so "01" or "1.5" is refused and the toInt calls below cannot fail.
    if (item != QLatin1String("1") && item != QLatin1String("2")) return {};
    if (!stopBits.contains(item.toInt())) stopBits << item.toInt();
  }
  return stopBits;
}

QString ScanVersionText(const QString &version) {
  return QStringLiteral("lintaro-scan %1").arg(version);
}

ScanCommandLine ParseScanCommandLine(const QStringList &arguments) {
  QCommandLineParser parser;
  // Lets a short option carry its value without a space, as in "-b9600", and lets flags be joined.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
  // Descriptions stay empty because the help is the hand-written HelpText(); a new option has to
  // be added there too.
  const QCommandLineOption speeds({"b", "speeds"}, {}, "LIST");
  const QCommandLineOption parity({"P", "parity"}, {}, "LIST");
  const QCommandLineOption stopBits({"s", "stop-bits"}, {}, "LIST");
  const QCommandLineOption addresses({"a", "addresses"}, {}, "TEXT");
  const QCommandLineOption attempts({"r", "attempts"}, {}, "N");
  const QCommandLineOption answerTime({"t", "answer-time"}, {}, "MS");
  const QCommandLineOption stopOnFound(QStringList{"1", "stop-on-found"});
  const QCommandLineOption maxDevices({"m", "max-devices"}, {}, "N");
  const QCommandLineOption host({"H", "host"}, {}, "NAME");
  const QCommandLineOption csv(QStringLiteral("csv"));
  const QCommandLineOption json(QStringLiteral("json"));
  const QCommandLineOption foundOnly(QStringLiteral("found-only"));
  const QCommandLineOption listPorts(QStringLiteral("list-ports"));
  const QCommandLineOption help(QStringList{"h", "help"});
  const QCommandLineOption version(QStringLiteral("version"));
  parser.addOptions({speeds, parity, stopBits, addresses, attempts, answerTime, stopOnFound, maxDevices, host,
                     csv, json, foundOnly, listPorts, help, version});

  ScanCommandLine out;
  // Returns a copy of out, with the options read so far still in it; callers should look at
  // command before using them.
  const auto usage = [&out](const QString &text) {
    out.command = ScanCommand::UsageError;
    out.text = text;
    return out;
  };
  // parse, unlike process, returns on an error and leaves exiting to the caller. It comes before
  // the help check, so an unknown option next to --help is still a usage error.
  if (!parser.parse(arguments)) return usage(parser.errorText());
  if (parser.isSet(help)) {
    out.command = ScanCommand::Help;
    out.text = HelpText();
    return out;
  }
  if (parser.isSet(version)) {
    out.command = ScanCommand::Version;
    return out;
  }

  ScanOptions &o = out.options;
  o.listPorts = parser.isSet(listPorts);
  // Read before the --list-ports return, so a blank host is refused in that mode too.
  if (parser.isSet(host)) {
    o.host = parser.value(host).trimmed();
    if (o.host.isEmpty()) return usage(QStringLiteral("пустое имя компьютера в --host"));
  }
  // Listing needs no ports or line settings, so the checks below are skipped and their options
  // stay unset.
  if (o.listPorts) {
    out.command = ScanCommand::ListPorts;
    return out;
  }

  for (const QString &port : parser.positionalArguments()) {
    // Raised to upper case before the duplicate check, so "com5 COM5" is one port and is not swept
    // twice at once. The error quotes the name as typed.
    const QString name = port.toUpper();
    if (!platform::serialcomm::ComNumber(name))
      return usage(QStringLiteral("«%1» не имя порта COMn").arg(port));
    if (!o.ports.contains(name)) o.ports << name;
  }
  if (o.ports.isEmpty()) return usage(QStringLiteral("не указан порт (например, COM5)"));

  const QString speedText = parser.isSet(speeds) ? parser.value(speeds) : kDefaultSpeeds;
  o.speeds = ParseSpeeds(speedText);
  if (o.speeds.isEmpty())
    return usage(QStringLiteral("скорости «%1» не из списка %2").arg(speedText, ComSpeeds().join(u',')));
  // Only settings the user left out are announced; the default stop bit is not among them.
  if (!parser.isSet(speeds)) o.defaulted << QStringLiteral("скорости %1").arg(kDefaultSpeeds);

  // The default text always parses, so when the list is empty the option was given and
  // parser.value in the message is the user's text. The stop bits below rely on the same.
  o.parities = ParseParities(parser.isSet(parity) ? parser.value(parity) : QStringLiteral("none"));
  if (o.parities.isEmpty())
    return usage(QStringLiteral("четность «%1»: ожидается none, even или odd").arg(parser.value(parity)));
  if (!parser.isSet(parity)) o.defaulted << QStringLiteral("без четности");

  o.stopBits = ParseStopBits(parser.isSet(stopBits) ? parser.value(stopBits) : QStringLiteral("1"));
  if (o.stopBits.isEmpty())
    return usage(QStringLiteral("стоп-биты «%1»: ожидается 1, 2 или 1,2").arg(parser.value(stopBits)));

  const QString addressText = parser.isSet(addresses) ? parser.value(addresses) : kDefaultAddresses;
  const AddrParseResult parsed = ParseAddrText(addressText);
  // Two separate failures: a text that does not parse, and one that parses but names no address.
  // An empty list would leave the sweep nothing to ask.
  if (!parsed.valid || parsed.addrs.empty())
    return usage(QStringLiteral("неверный список адресов «%1»").arg(addressText));
  o.addresses = parsed.addrs;
  if (!parser.isSet(addresses)) o.defaulted << QStringLiteral("адреса %1").arg(kDefaultAddresses);

  // ParseCount runs only when the option is set; otherwise attempts keeps the 1 from ScanOptions.
  if (parser.isSet(attempts) && !ParseCount(parser.value(attempts), 1, kMaxAttempts, o.attempts))
    return usage(
        QStringLiteral("число попыток «%1» не от 1 до %2").arg(parser.value(attempts)).arg(kMaxAttempts));
  if (!parser.isSet(attempts)) o.defaulted << QStringLiteral("одна попытка");

  o.answerMs = kDefaultAnswerMs;
  if (parser.isSet(answerTime) && !ParseCount(parser.value(answerTime), 1, kMaxAnswerMs, o.answerMs))
    return usage(
        QStringLiteral("время ответа «%1» не от 1 до %2 мс").arg(parser.value(answerTime)).arg(kMaxAnswerMs));
  if (!parser.isSet(answerTime)) o.defaulted << QStringLiteral("время ответа %1 мс").arg(kDefaultAnswerMs);

  // Order matters: --max-devices is read second and wins, so "-1 -m 3" stops after three devices.
  // With neither option, maxDevices stays 0.
  if (parser.isSet(stopOnFound)) o.maxDevices = 1;
  if (parser.isSet(maxDevices) && !ParseCount(parser.value(maxDevices), 1, 1 << 20, o.maxDevices))
    return usage(QStringLiteral("число приборов «%1» не целое положительное").arg(parser.value(maxDevices)));

  if (parser.isSet(csv) && parser.isSet(json)) return usage(QStringLiteral("--csv и --json вместе"));
  if (parser.isSet(csv)) o.output = ScanOutput::Csv;
  if (parser.isSet(json)) o.output = ScanOutput::Json;
  o.foundOnly = parser.isSet(foundOnly);
  // Set last, so Scan is returned only when every check above has passed; until then command holds
  // its initial UsageError.
  out.command = ScanCommand::Scan;
  return out;
}
