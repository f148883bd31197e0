/*
 * Splits an address into host and port text, and separately turns port text into a number.
 * Splitting does not judge the parts: "host:" gives hasPort with an empty port, which PortNumber
 * refuses.
 */
#include "HostPort.h"

#include <algorithm>

namespace platform::ole {

std::optional<HostAndPort> SplitHostPort(const QString &text, QString *why) {
  HostAndPort r;
  const auto takePort = [&](const QString &rest) {
    r.hasPort = true;
    r.port = rest;
  };
  if (text.startsWith(QLatin1Char('['))) {
    const qsizetype close = text.indexOf(QLatin1Char(']'));
    if (close < 0) {
      *why = QStringLiteral("\"[\" without \"]\"");
      return std::nullopt;
    }
    r.bracketed = true;
    r.host = text.mid(1, close - 1);
    const QString rest = text.mid(close + 1);
    if (rest.isEmpty()) return r;
    if (!rest.startsWith(QLatin1Char(':'))) {
      *why = QStringLiteral("text after \"]\"");
      return std::nullopt;
    }
    takePort(rest.mid(1));
    return r;
  }
  // "plc:502" splits into "plc" and "502"; "::1" has two colons and stays whole.
  if (text.count(QLatin1Char(':')) == 1) {
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    r.host = text.left(colon);
    takePort(text.mid(colon + 1));
    return r;
  }
  r.host = text;
  return r;
}

std::optional<quint16> PortNumber(const QString &text, bool zeroAllowed) {
  // toInt alone would also take a sign or surrounding spaces, as in "+502".
  if (text.isEmpty() ||
      !std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
    return std::nullopt;
  bool ok = false;
  const int n = text.toInt(&ok);
  // ok is false when the digits overflow an int.
  if (!ok || n > 65535 || (n == 0 && !zeroAllowed)) return std::nullopt;
  return quint16(n);
}

}  // namespace platform::ole
