/*
 * Opens a TCP connection, secures it with a pre-shared key and hands it back as a TlsStream, or
 * explains why that failed. One local wait covers name lookup, connection and handshake, and
 * afterwards the socket's own state decides the outcome rather than the signal that ended the
 * wait. On failure the socket's state and error, together with whether the key was ever asked for,
 * select the TlsFailure value and the message. ConnectRemoteServer turns that value into a status.
 */
#include "TlsConnect.h"

#include <QSslPreSharedKeyAuthenticator>
#include <QSslSocket>

#include "LocalWait.h"

namespace platform::ole {

std::unique_ptr<LinkStream> ConnectTls(const QString &host, quint16 port, const PreSharedKey &key,
                                       int timeoutMs, QString *error, TlsFailure *failure) {
  const QString where = HostPortText(host, port);
  const auto fail = [&](TlsFailure f, const QString &text) -> std::unique_ptr<LinkStream> {
    if (failure) *failure = f;
    if (error) *error = text;
    return nullptr;
  };
  if (failure) *failure = TlsFailure::None;
  auto socket = std::make_unique<QSslSocket>();
  socket->setSslConfiguration(PskTlsConfiguration());
  // Separates a failure before the key exchange from one after it: a server that closes the link
  // counts as Refused in the first case and as KeyRejected in the second.
  bool keyAsked = false;
  // Only this handshake may use the key and the flag; the connection goes before they do.
  const QMetaObject::Connection asking =
      QObject::connect(socket.get(), &QSslSocket::preSharedKeyAuthenticationRequired, socket.get(),
                       [&key, &keyAsked](QSslPreSharedKeyAuthenticator *a) {
                         keyAsked = true;
                         a->setIdentity(PskIdentity());
                         a->setPreSharedKey(key.bytes());
                       });

  bool timedOut = false;
  {
    // The signals are hooked up before the connection starts, so an end that comes quickly is not
    // missed. An error and a plain disconnect finish the wait too, so a failed attempt does not
    // sit out the whole deadline.
    LocalWait wait(timeoutMs);
    wait.finishOn(socket.get(), &QSslSocket::encrypted);
    wait.finishOn(socket.get(), &QSslSocket::errorOccurred);
    wait.finishOn(socket.get(), &QSslSocket::disconnected);
    socket->connectToHostEncrypted(host, port);
    // A socket that failed at once (a bad address) has already said so.
    if (!socket->isEncrypted() && socket->state() != QAbstractSocket::UnconnectedState)
      timedOut = wait.exec() == LocalWait::kDeadline;
  }
  QObject::disconnect(asking);

  // Checked ahead of timedOut, so a handshake that completes right at the deadline still counts as
  // a success.
  if (socket->isEncrypted() && socket->state() == QAbstractSocket::ConnectedState) {
    // Encryption alone does not show that the other side holds the key, so a session set up any
    // other way is dropped before a byte of the protocol is sent.
    if (!IsPskSession(*socket)) {
      socket->abort();
      return fail(TlsFailure::KeyRejected,
                  QStringLiteral("%1 completed a handshake without the pre-shared key").arg(where));
    }
    return std::make_unique<TlsStream>(std::move(socket), where);
  }
  // These are read before abort(), which puts the socket back into the unconnected state; the
  // switch below could then no longer tell how far the attempt had come.
  const QAbstractSocket::SocketState state = socket->state();
  const QAbstractSocket::SocketError err = socket->error();
  const QString qtText = socket->errorString();
  socket->abort();
  // Fractions survive into the message: 1500 ms reads as 1.5 s.
  const double seconds = timeoutMs / 1000.0;
  if (timedOut) {
    // The state at the deadline names the phase that stalled: lookup, TCP connect, or, by default,
    // the handshake on an accepted connection.
    switch (state) {
      case QAbstractSocket::HostLookupState:
        return fail(TlsFailure::Timeout,
                    QStringLiteral("the name %1 was not resolved within %2 s").arg(host).arg(seconds));
      case QAbstractSocket::ConnectingState:
        return fail(TlsFailure::Timeout,
                    QStringLiteral("%1 did not answer within %2 s").arg(where).arg(seconds));
      default:
        return fail(TlsFailure::Timeout,
                    QStringLiteral("%1 accepted the connection but did not complete the secure handshake "
                                   "within %2 s (is a quornasrv with --listen there?)")
                        .arg(where)
                        .arg(seconds));
    }
  }
  switch (err) {
    case QAbstractSocket::HostNotFoundError:
      return fail(TlsFailure::Unreachable,
                  QStringLiteral("the machine %1 is not known (%2)").arg(host, qtText));
    case QAbstractSocket::ConnectionRefusedError:
      return fail(
          TlsFailure::Refused,
          QStringLiteral("%1 refused the connection (no quornasrv listening on that port?)").arg(where));
    case QAbstractSocket::SslHandshakeFailedError:
      // Past the key, a failed handshake is the other key: the server cannot read our Finished
      // message (bad record mac, decrypt error) or we cannot read its.
      if (keyAsked) {
        return fail(TlsFailure::KeyRejected,
                    QStringLiteral("%1 did not accept the key: its key file differs from %2 (%3)")
                        .arg(where, DefaultKeyPath(), qtText));
      }
      // The key was not asked for yet, so the text does not blame the key file, though the caller
      // still gets KeyRejected and raises E_ACCESSDENIED.
      return fail(
          TlsFailure::KeyRejected,
          QStringLiteral("the secure handshake with %1 failed (is a quornasrv with --listen there?): %2")
              .arg(where, qtText));
    case QAbstractSocket::RemoteHostClosedError:
      // Some servers close without an alert when the Finished message does not check out.
      if (keyAsked) {
        return fail(TlsFailure::KeyRejected,
                    QStringLiteral("%1 did not accept the key: it closed the connection after the key "
                                   "exchange (its key file differs from %2?)")
                        .arg(where, DefaultKeyPath()));
      }
      return fail(
          TlsFailure::Refused,
          QStringLiteral("%1 closed the connection during the secure handshake (the server may be busy "
                         "or not accept this key)")
              .arg(where));
    default:
      return fail(TlsFailure::Unreachable, QStringLiteral("cannot connect to %1: %2").arg(where, qtText));
  }
}

}  // namespace platform::ole
