/*
 * Turns a machine name typed by a user into a live link to a server object on that machine. The
 * name is split into host and port, with the class's registered port filling in when none is
 * written, then the user's key is loaded, the TLS channel is opened with it and
 * RemoteDispatch::Open greets the server over that channel. The steps run in this order so that a
 * bad name or an unusable key fails before any network traffic. Each failure leaves as an
 * EOleSysError whose status tells the kinds apart.
 */
#include "RemoteMachine.h"

#include <QHostAddress>

#include "ClassReg.h"
#include "HostPort.h"
#include "OleServer.h"
#include "PreSharedKey.h"
#include "RemoteDispatch.h"
#include "TlsConnect.h"

namespace platform::ole {

std::optional<RemoteTarget> ParseRemoteMachine(const QString &name, quint16 defaultPort, QString *error) {
  QString n = name.trimmed();
  // A Windows computer name as its users write it.
  if (n.startsWith(QLatin1String("\\\\"))) n = n.mid(2);
  // Quotes the name as it was given, not the trimmed copy, so the user recognises the input.
  const auto bad = [&](const QString &why) -> std::optional<RemoteTarget> {
    *error = QStringLiteral("\"%1\" is not a machine name: %2").arg(name, why);
    return std::nullopt;
  };
  QString why;
  const auto parts = SplitHostPort(n, &why);
  if (!parts) return bad(why);
  if (parts->hasPort && parts->port.isEmpty()) return bad(QStringLiteral("no port after \":\""));
  RemoteTarget t;
  t.port = defaultPort;
  t.host = parts->host;
  // One colon can only separate a port, so "plc:1502" skips this check, while "fe80::1" has more
  // than one and must parse as an IPv6 address. An IPv4 address in brackets parses too, which is
  // why the protocol is compared as well.
  if (parts->bracketed || n.count(QLatin1Char(':')) > 1) {
    QHostAddress a;
    if (!a.setAddress(t.host) || a.protocol() != QAbstractSocket::IPv6Protocol) {
      return bad(parts->bracketed ? QStringLiteral("brackets hold an IPv6 address")
                                  : QStringLiteral("write an IPv6 address with a port as [address]:port"));
    }
  }
  if (t.host.isEmpty()) return bad(QStringLiteral("no host"));
  for (const QChar c : std::as_const(t.host)) {
    if (c.isSpace() || c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char('@'))
      return bad(QStringLiteral("it holds \"%1\"").arg(c));
  }
  if (parts->hasPort) {
    const auto port = PortNumber(parts->port, false);
    if (!port) return bad(QStringLiteral("the port is a number from 1 to 65535"));
    t.port = *port;
  }
  return t;
}

// The range is checked before the cast to 16 bits: a registered 70000 would otherwise wrap to 4464
// instead of giving way to the default.
quint16 RegisteredRemotePort(const QUuid &clsid) {
  if (const auto reg = platform::classreg::Find(clsid); reg && reg->port > 0 && reg->port <= 65535)
    return quint16(reg->port);
  return quint16(platform::classreg::kDefaultPort);
}

DispatchPtr ConnectRemoteServer(const QString &machineName, const QUuid &clsid,
                                const QList<QUuid> &interfaces, int timeoutMs, int callTimeoutMs) {
  if (machineName.trimmed().isEmpty())
    throw EOleSysError(QStringLiteral("no remote machine is named"), E_INVALIDARG);
  QString error;
  const auto target = ParseRemoteMachine(machineName, RegisteredRemotePort(clsid), &error);
  if (!target) throw EOleSysError(error, E_INVALIDARG);
  const QString where = HostPortText(target->host, target->port);

  bool missing = false;
  const QString keyPath = DefaultKeyPath();
  const auto key = LoadKey(keyPath, &error, &missing);
  if (!key) {
    if (missing) {
      throw EOleSysError(
          QStringLiteral("cannot reach the server on %1: there is no key file %2; copy the key "
                         "file of the server's machine there (mode 0600)")
              .arg(where, keyPath),
          E_ACCESSDENIED);
    }
    throw EOleSysError(QStringLiteral("cannot reach the server on %1: %2").arg(where, error), E_ACCESSDENIED);
  }

  TlsFailure failure = TlsFailure::None;
  std::unique_ptr<LinkStream> stream =
      ConnectTls(target->host, target->port, *key, timeoutMs, &error, &failure);
  if (!stream) {
    // Unreachable and Refused keep this status; a timeout and a rejected key get their own.
    HRESULT status = kStatusServerUnavailable;
    if (failure == TlsFailure::Timeout) status = RPC_E_TIMEOUT;
    if (failure == TlsFailure::KeyRejected) status = E_ACCESSDENIED;
    throw EOleSysError(QStringLiteral("cannot reach the server on %1: %2").arg(where, error), status);
  }
  return RemoteDispatch::Open(std::move(stream), clsid,
                              {callTimeoutMs, interfaces, kRemotePingIntervalMs, kRemoteSilenceLimitMs});
}

}  // namespace platform::ole
