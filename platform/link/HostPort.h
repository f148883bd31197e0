#pragma once

// Host and port as people write them, for the client's machine name and the server's listening address.

#include <QString>
#include <optional>

namespace platform::ole {

struct HostAndPort {
  QString host;
  QString port;  // as written; empty when there is none or nothing follows the colon
  bool bracketed = false;
  bool hasPort = false;  // a colon for the port was written
};

// Splits "host", "host:port", "[v6]" and "[v6]:port"; text with several colons and no brackets is all host
// (a bare IPv6 address). nullopt with *why for an unclosed bracket or text after it.
std::optional<HostAndPort> SplitHostPort(const QString &text, QString *why);

// A TCP port written in decimal digits only: 1 to 65535, or 0 too when zeroAllowed.
std::optional<quint16> PortNumber(const QString &text, bool zeroAllowed);

}  // namespace platform::ole
