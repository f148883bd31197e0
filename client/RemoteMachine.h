#pragma once

// Reaching a server object on another machine: the machine name as the user writes it, the port, the
// key, and the secured channel.

#include <QList>
#include <QString>
#include <QUuid>
#include <optional>

#include "OleTypes.h"

namespace platform::ole {

// The status of a server that cannot be reached (RPC_S_SERVER_UNAVAILABLE).
inline constexpr HRESULT kStatusServerUnavailable = static_cast<HRESULT>(0x800706BAu);

// A machine that vanishes (cable pulled, power lost) does not close its links: a remote link is pinged
// every second and lost after 5 s without a byte from the server.
inline constexpr int kRemotePingIntervalMs = 1000;
inline constexpr int kRemoteSilenceLimitMs = 5000;

struct RemoteTarget {
  QString host;  // a name or an address, IPv6 without brackets
  quint16 port = 0;
};

// "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 address; a leading "\\" is dropped. A name
// without a port gets defaultPort. nullopt with *error for a name that cannot be one.
std::optional<RemoteTarget> ParseRemoteMachine(const QString &name, quint16 defaultPort, QString *error);

// The port for names that give none: the registration's Port, else the registry's default.
quint16 RegisteredRemotePort(const QUuid &clsid);

// Connects to the class's server on that machine with the user's key and greets it. Throws EOleSysError
// when the name is bad, the key is missing or unusable, or the server cannot be reached, does not accept
// the key or refuses, each within timeoutMs for the connection and callTimeoutMs for the greeting.
DispatchPtr ConnectRemoteServer(const QString &machineName, const QUuid &clsid,
                                const QList<QUuid> &interfaces, int timeoutMs, int callTimeoutMs);

}  // namespace platform::ole
