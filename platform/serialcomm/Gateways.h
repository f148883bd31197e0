#pragma once

// Ethernet-to-serial gateways the user names as ports, in GatewayFile() beside the port links:
//
//   [COM20]
//   Address=rfc2217://gw.local:4001
//   [COM21]
//   Address=tcp://[fe80::1]:502
//   Settings=9600 8N1
//
// rfc2217:// is a gateway whose line the server sets (RFC 2217, telnet COM-PORT); tcp:// passes the
// bytes as they are at the line settings the gateway was given, which Settings names. The server
// connects to no other address: a client names a port, never a host.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace platform::serialcomm {

enum class GatewayKind { Raw, Rfc2217 };

// The line a raw gateway runs at: 8 data bits always (RTU).
struct GatewayLine {
  int baud = 0;
  char parity = 'N';  // 'N', 'E' or 'O'
  int stopBits = 1;   // 1 or 2
  QString text() const;  // "9600 8N1"
  bool operator==(const GatewayLine &) const = default;
};

struct Gateway {
  GatewayKind kind = GatewayKind::Rfc2217;
  QString host;  // a name, an IPv4 address, or an IPv6 address without brackets ("fe80::1%eth0")
  quint16 port = 0;
  GatewayLine line;  // raw only
  // "rfc2217://gw.local:4001", "tcp://[fe80::1]:502"
  QString address() const;
  // "Шлюз RFC 2217 gw.local:4001", "Шлюз TCP [fe80::1]:502, линия 9600 8N1"
  QString description() const;
  bool operator==(const Gateway &) const = default;
};

// $XDG_CONFIG_HOME/Quorna/ports.ini (the service's is /var/lib/quornasrv/Quorna/ports.ini).
QString GatewayFile();

// "tcp://host:port" or "rfc2217://host:port"; nullopt with *why otherwise. The kind's line stays unset.
std::optional<Gateway> ParseGatewayAddress(const QString &text, QString *why);
// "9600 8N1", "19200 8E2"; nullopt with *why otherwise.
std::optional<GatewayLine> ParseGatewayLine(const QString &text, QString *why);

struct GatewayDefinition {
  int number = 0;  // of COMn
  Gateway gateway;
};

struct ParsedGateways {
  std::vector<GatewayDefinition> gateways;  // in the file's order, one per name
  QStringList warnings;                     // "<file>:<line>: ...", one per entry or line ignored
};

// The gateways of a file's text; whatever cannot be read is a warning and is left out, never an error.
ParsedGateways ParseGateways(const QByteArray &text, const QString &fileName);

// GatewayFile() read and parsed; a missing file has no gateways, one that cannot be read is a warning.
ParsedGateways ReadGateways();

}  // namespace platform::serialcomm
