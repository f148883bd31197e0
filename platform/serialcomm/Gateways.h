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

#include "SerialComm.h"

namespace platform::serialcomm {

// The port entry of a gateway named COM<number>: its address as the device, a description naming kind
// and address ("Шлюз RFC 2217 gw.local:4001", "Шлюз TCP [fe80::1]:502, 9600 бод, 8N1").
PortEntry GatewayPort(int number, const Gateway &gateway);

// $XDG_CONFIG_HOME/Quorna/ports.ini (the service's is /var/lib/quornasrv/Quorna/ports.ini).
QString GatewayFile();

// "tcp://host:port" or "rfc2217://host:port"; nullopt with *why otherwise. The line stays the default.
std::optional<Gateway> ParseGatewayAddress(const QString &text, QString *why);
// Sets a raw gateway's line from "9600 8N1", "19200 8E2"; false with *why otherwise.
bool ParseGatewayLine(const QString &text, Gateway &gateway, QString *why);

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
