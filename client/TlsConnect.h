#pragma once

// The client's way to a Modbus server on another machine: a TCP connection secured by TLS, both sides
// authenticated by the pre-shared key.

#include <QString>
#include <memory>

#include "PreSharedKey.h"
#include "TlsSocket.h"

namespace platform::ole {

// Why ConnectTls failed, for the status the caller raises.
enum class TlsFailure { None, Unreachable, Timeout, Refused, KeyRejected };

// Connects to host:port and completes the handshake with the key, all within timeoutMs. nullptr with
// *error (and *failure) when the host is unknown, refuses, stays silent, or does not accept the key.
std::unique_ptr<LinkStream> ConnectTls(const QString &host, quint16 port, const PreSharedKey &key,
                                       int timeoutMs, QString *error, TlsFailure *failure = nullptr);

}  // namespace platform::ole
