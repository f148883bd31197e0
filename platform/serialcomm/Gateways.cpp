/*
 * Reads the user's ports.ini, where a [COMn] section maps a port number to a serial gateway on the
 * network, and describes such gateways as port entries. ReadGateways loads the file within a size
 * limit and passes the text to ParseGateways, which collects one section at a time and checks it
 * when the next header or the end of the text comes. Mistakes do not stop the reading: they become
 * warnings with file name and line, and the sections that hold up are still returned.
 */
#include "Gateways.h"

#include <QFile>
#include <QFileInfo>

#include <arpa/inet.h>

#include <algorithm>
#include <map>

namespace platform::serialcomm {

namespace {

// A ports file is a few lines; anything far larger is not one.
constexpr qint64 kMaxFileSize = 1 << 20;

// ASCII digits only, unlike QChar::isDigit, which takes digits of other scripts too. Empty text is
// not a number.
bool AllDigits(QStringView s) {
  return !s.isEmpty() && std::all_of(s.begin(), s.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

bool IsIpv4(const QString &s) {
  in_addr a{};
  return inet_pton(AF_INET, s.toLatin1().constData(), &a) == 1;
}

// An IPv6 address, optionally with a zone ("fe80::1%eth0"), as link-local gateways need one.
bool IsIpv6(const QString &s) {
  // inet_pton knows no zones, so the part after "%" is cut off and checked by itself.
  const qsizetype percent = s.indexOf(u'%');
  const QString address = percent < 0 ? s : s.left(percent);
  if (percent >= 0) {
    const QStringView zone = QStringView(s).sliced(percent + 1);
    if (zone.isEmpty() || zone.size() > 15 || !std::all_of(zone.begin(), zone.end(), [](QChar c) {
          return (c.unicode() < 128 && c.isLetterOrNumber()) || c == u'.' || c == u'_' || c == u'-';
        }))
      return false;
  }
  in6_addr a{};
  return inet_pton(AF_INET6, address.toLatin1().constData(), &a) == 1;
}

// A host name as DNS allows it: labels of letters, digits and inner hyphens, up to 63 each, 253 in all.
bool IsHostName(const QString &s) {
  if (s.isEmpty() || s.size() > 253) return false;
  // Empty labels are refused, so "a..b" and a name with a final dot both fail.
  for (const QStringView label : QStringView(s).split(u'.')) {
    if (label.isEmpty() || label.size() > 63 || label.front() == u'-' || label.back() == u'-') return false;
    for (QChar c : label)
      if (c.unicode() >= 128 || !(c.isLetterOrNumber() || c == u'-')) return false;
  }
  return true;
}

// One section as collected from the file; its values are not checked until finish sees them.
struct Section {
  QString name;
  // Line of the header, used for warnings about something the section lacks.
  int line = 0;
  std::optional<int> number;                          // nullopt: not a port name, its keys are ignored
  std::map<QString, std::pair<QString, int>> values;  // key in lower case -> value, line
};

}  // namespace

PortEntry GatewayPort(int number, const Gateway &gateway) {
  // The host is stored without brackets; an IPv6 address needs them back before ":port" can
  // follow.
  const QString h =
      gateway.host.contains(u':') ? QLatin1Char('[') + gateway.host + QLatin1Char(']') : gateway.host;
  const QString description =
      gateway.kind == Gateway::Kind::Rfc2217
          ? QStringLiteral("Шлюз RFC 2217 %1:%2").arg(h).arg(gateway.port)
          : QStringLiteral("Шлюз TCP %1:%2, %3").arg(h).arg(gateway.port).arg(gateway.lineText());
  return PortEntry{ComName(number), number, gateway.address(), true, description, gateway};
}

QString GatewayFile() {
  // Beside the folder of the user's links, wherever that is.
  return QFileInfo(UserLinkDir()).path() + QStringLiteral("/ports.ini");
}

std::optional<Gateway> ParseGatewayAddress(const QString &text, QString *why) {
  Gateway g;
  const qsizetype sep = text.indexOf(QLatin1String("://"));
  if (sep < 0) {
    *why = QStringLiteral("\"%1\" is not tcp://host:port or rfc2217://host:port").arg(text);
    return std::nullopt;
  }
  const QString scheme = text.left(sep).toLower();
  if (scheme == QLatin1String("tcp")) {
    g.kind = Gateway::Kind::RawTcp;
  } else if (scheme == QLatin1String("rfc2217")) {
    g.kind = Gateway::Kind::Rfc2217;
  } else {
    *why = QStringLiteral("unknown kind \"%1\" (tcp or rfc2217)").arg(text.left(sep));
    return std::nullopt;
  }
  const QString rest = text.mid(sep + 3);
  QString portText;
  if (rest.startsWith(u'[')) {
    const qsizetype close = rest.indexOf(u']');
    if (close < 0) {
      *why = QStringLiteral("\"[\" without \"]\" in \"%1\"").arg(text);
      return std::nullopt;
    }
    g.host = rest.mid(1, close - 1);
    if (!IsIpv6(g.host)) {
      *why = QStringLiteral("\"%1\" is not an IPv6 address").arg(g.host);
      return std::nullopt;
    }
    // mid() past the end gives an empty string, so "[::1]" with nothing after it ends up here as
    // well.
    if (rest.mid(close + 1, 1) != QLatin1String(":")) {
      *why = QStringLiteral("no \":port\" after \"]\" in \"%1\"").arg(text);
      return std::nullopt;
    }
    portText = rest.mid(close + 2);
  } else {
    // The last colon splits off the port, so a colon left in the host means an IPv6 address
    // without brackets: "fe80::1:4001" gives host "fe80::1" and the hint below.
    const qsizetype colon = rest.lastIndexOf(u':');
    if (colon < 0) {
      *why = QStringLiteral("no port in \"%1\"").arg(text);
      return std::nullopt;
    }
    g.host = rest.left(colon);
    portText = rest.mid(colon + 1);
    if (g.host.contains(u':')) {
      *why = QStringLiteral("an IPv6 address goes in brackets: %1://[%2]:port").arg(scheme, g.host);
      return std::nullopt;
    }
    const bool dotted = !g.host.isEmpty() && std::all_of(g.host.begin(), g.host.end(), [](QChar c) {
      return c == u'.' || (c >= u'0' && c <= u'9');
    });
    if (dotted ? !IsIpv4(g.host) : !IsHostName(g.host)) {
      *why = g.host.isEmpty() ? QStringLiteral("no host in \"%1\"").arg(text)
                              : QStringLiteral("\"%1\" is not a host name or IPv4 address").arg(g.host);
      return std::nullopt;
    }
  }
  // Five digits at most keep toInt() from overflowing; other text becomes -1 and fails the range
  // check with the same message.
  const int port = AllDigits(portText) && portText.size() <= 5 ? portText.toInt() : -1;
  if (port < 1 || port > 65535) {
    *why = QStringLiteral("port \"%1\" is not 1 to 65535").arg(portText);
    return std::nullopt;
  }
  g.port = quint16(port);
  return g;
}

// Reads speed and frame: " 9600  8n1 " becomes "9600" and "8N1", then baud 9600, parity 'N' and 1
// stop bit.
bool ParseGatewayLine(const QString &text, Gateway &gateway, QString *why) {
  const QStringList parts = text.simplified().split(u' ');
  const QString frame = parts.size() == 2 ? parts[1].toUpper() : QString();
  // The order matters: frame is indexed only after its size is known to be 3. Seven digits are
  // enough for the highest speed and always fit an int.
  const bool ok = parts.size() == 2 && AllDigits(parts[0]) && parts[0].size() <= 7 && frame.size() == 3 &&
                  QStringLiteral("NEO").contains(frame[1]) && (frame[2] == u'1' || frame[2] == u'2');
  if (!ok) {
    *why = QStringLiteral("settings \"%1\" are not like \"9600 8N1\" (speed, 8, N/E/O, 1/2)").arg(text);
    return false;
  }
  // Checked apart from the form, so that a well-formed "7E1" gets the real reason.
  if (frame[0] != u'8') {
    *why = QStringLiteral("settings \"%1\": Modbus RTU needs 8 data bits").arg(text);
    return false;
  }
  const int baud = parts[0].toInt();
  if (baud < 50 || baud > 4000000) {
    *why = QStringLiteral("speed %1 is not 50 to 4000000").arg(parts[0]);
    return false;
  }
  // Written only after every check, so a refused text leaves the gateway as it was.
  gateway.baud = baud;
  gateway.parity = char(frame[1].unicode());
  gateway.stopBits = frame[2].digitValue();
  return true;
}

ParsedGateways ParseGateways(const QByteArray &text, const QString &fileName) {
  ParsedGateways out;
  const auto warn = [&](int line, const QString &what) {
    out.warnings << QStringLiteral("%1:%2: %3").arg(fileName).arg(line).arg(what);
  };
  std::map<int, int> definedAt;  // number -> line of its section
  // Checks a completed section and adds its gateway, or warns and drops the section whole.
  const auto finish = [&](const Section &s) {
    if (!s.number) return;
    const QString head = QStringLiteral("[%1] ignored: ").arg(s.name);
    if (const auto it = definedAt.find(*s.number); it != definedAt.end()) {
      warn(s.line, head + QStringLiteral("defined already at line %1").arg(it->second));
      return;
    }
    const auto address = s.values.find(QStringLiteral("address"));
    if (address == s.values.end()) {
      warn(s.line, head + QStringLiteral("no Address"));
      return;
    }
    QString why;
    std::optional<Gateway> g = ParseGatewayAddress(address->second.first, &why);
    if (!g) {
      // The warning points at the Address line, not at the header.
      warn(address->second.second, head + why);
      return;
    }
    const auto settings = s.values.find(QStringLiteral("settings"));
    if (g->kind == Gateway::Kind::RawTcp) {
      if (settings == s.values.end()) {
        warn(s.line, head + QStringLiteral("a tcp:// gateway needs Settings (its line, like \"9600 8N1\")"));
        return;
      }
      if (!ParseGatewayLine(settings->second.first, *g, &why)) {
        warn(settings->second.second, head + why);
        return;
      }
    } else if (settings != s.values.end()) {
      // Only a warning: the gateway is still added, without these settings.
      warn(settings->second.second,
           QStringLiteral("[%1]: Settings not used: the server sets an RFC 2217 gateway's line").arg(s.name));
    }
    // Only an accepted section claims its number. If the first [COM5] has a bad address, a later
    // [COM5] can still define the port.
    definedAt.emplace(*s.number, s.line);
    out.gateways.push_back(GatewayDefinition{*s.number, *g});
  };

  std::optional<Section> section;
  int lineNo = 0;
  for (const QByteArray &raw : text.split('\n')) {
    ++lineNo;
    // Trimming also removes the "\r" of files with Windows line ends.
    QString line = QString::fromUtf8(raw).trimmed();
    // A byte order mark still present after decoding is not white space and would hide the "[" of
    // a first header.
    if (lineNo == 1 && line.startsWith(QChar(0xFEFF))) line = line.mid(1).trimmed();
    if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#')) continue;
    if (line.startsWith(u'[')) {
      // A new header completes the section before it.
      if (section) finish(*section);
      section.reset();
      if (!line.endsWith(u']')) {
        warn(lineNo, QStringLiteral("\"%1\" is not a section [COMn]; its lines are ignored").arg(line));
        // A section without a number takes in the lines that follow, so they neither join the
        // previous port nor each bring a warning.
        section = Section{line, lineNo, std::nullopt, {}};
        continue;
      }
      const QString name = line.mid(1, line.size() - 2).trimmed();
      section = Section{name, lineNo, ComNumber(name), {}};
      if (!section->number)
        warn(lineNo, QStringLiteral("[%1] is not a port name COM0 to COM%2; its lines are ignored")
                         .arg(name)
                         .arg(kMaxPortNumber));
      continue;
    }
    const qsizetype eq = line.indexOf(u'=');
    // Catches a missing "=" as well as an empty key, as in "=9600".
    if (eq <= 0) {
      warn(lineNo, QStringLiteral("\"%1\" is not Key=Value").arg(line.left(80)));
      continue;
    }
    if (!section) {
      warn(lineNo, QStringLiteral("\"%1\" comes before any [COMn]").arg(line.left(80)));
      continue;
    }
    // Comes after the form check, so a line without "=" is reported even in an ignored section.
    if (!section->number) continue;
    // Keys match in any letter case; the warnings show them as the user typed them.
    const QString key = line.left(eq).trimmed().toLower();
    const QString value = line.mid(eq + 1).trimmed();
    if (key != QLatin1String("address") && key != QLatin1String("settings")) {
      warn(lineNo, QStringLiteral("[%1]: unknown key \"%2\" (Address, Settings)")
                       .arg(section->name, line.left(eq).trimmed()));
      continue;
    }
    if (const auto it = section->values.find(key); it != section->values.end()) {
      warn(lineNo, QStringLiteral("[%1]: %2 given already at line %3; the first stays")
                       .arg(section->name, line.left(eq).trimmed())
                       .arg(it->second.second));
      continue;
    }
    section->values.emplace(key, std::make_pair(value, lineNo));
  }
  // No header follows the last section, so it is completed here.
  if (section) finish(*section);
  return out;
}

ParsedGateways ReadGateways() {
  const QString path = GatewayFile();
  const QFileInfo info(path);
  // No file is the normal case of a user without gateways, so it gives no warning.
  if (!info.exists()) return {};
  QFile file(path);
  // A folder or a pipe in its place would fail or block the read.
  if (!info.isFile() || !file.open(QIODevice::ReadOnly)) {
    ParsedGateways out;
    out.warnings << QStringLiteral("%1: cannot read: %2")
                        .arg(path, info.isFile() ? file.errorString() : QStringLiteral("not a file"));
    return out;
  }
  // One byte more than allowed is asked for, so an oversized file shows itself without being read
  // whole: 1048576 bytes pass, 1048577 do not.
  const QByteArray text = file.read(kMaxFileSize + 1);
  if (text.size() > kMaxFileSize) {
    ParsedGateways out;
    out.warnings << QStringLiteral("%1: larger than %2 bytes, not read").arg(path).arg(kMaxFileSize);
    return out;
  }
  return ParseGateways(text, path);
}

}  // namespace platform::serialcomm
