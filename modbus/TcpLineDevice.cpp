/*
 * Carries a serial line's bytes over a TCP connection to a gateway. open() checks the settings,
 * connects, lets setUp() prepare the channel, and only then marks the device up. From there
 * incoming socket bytes pass through takeBytes() into in_, where read() collects them, and
 * outgoing ones pass through encode(). A subclass changes the protocol by overriding these hooks.
 * Losing the connection is reported once, through the event loop, and is dropped if the device was
 * closed or reopened meanwhile.
 */
#include "TcpLineDevice.h"

#include <QElapsedTimer>
#include <QMetaObject>

namespace modbus {

namespace {

char ParityLetter(Parity p) {
  switch (p) {
    case Parity::Even:
      return 'E';
    case Parity::Odd:
      return 'O';
    case Parity::None:
      break;
  }
  return 'N';
}

}  // namespace

QString LineText(std::int32_t baud, Parity parity, int stopBits) {
  return QStringLiteral("%1 бод, 8%2%3").arg(baud).arg(QLatin1Char(ParityLetter(parity))).arg(stopBits);
}

TcpLineDevice::TcpLineDevice(QObject *parent) : LineDevice(parent) {
  connect(&socket_, &QTcpSocket::readyRead, this, &TcpLineDevice::onReadyRead);
  connect(&socket_, &QTcpSocket::disconnected, this, &TcpLineDevice::onGone);
  connect(&socket_, &QTcpSocket::errorOccurred, this, &TcpLineDevice::onGone);
}

TcpLineDevice::~TcpLineDevice() {
  // abort() can emit disconnected, so the slots are cut off first and onGone() can't run in a
  // half-destroyed object.
  QObject::disconnect(&socket_, nullptr, this, nullptr);
  socket_.abort();
}

bool TcpLineDevice::checkSettings(const LineSettings &settings, QString *error) {
  // Needs a gateway in the settings; open() has ruled out an empty one before calling this.
  const platform::serialcomm::Gateway &g = *settings.gateway;
  const char parity = ParityLetter(settings.parity);
  // All three must match: a gateway at 9600 8N1 refuses a request for 19200 8N1 before any
  // connection is made.
  if (g.baud == settings.baud && g.parity == parity && g.stopBits == settings.stopBits) return true;
  *error = QStringLiteral("%1: шлюз работает на %2; запрошено %3")
               .arg(g.address(), g.lineText(), LineText(settings.baud, settings.parity, settings.stopBits));
  return false;
}

bool TcpLineDevice::setUp(const QDeadlineTimer &, QString *) {
  return true;
}

bool TcpLineDevice::open(const LineSettings &settings, QString *error) {
  close();
  settings_ = settings;
  QString text;
  auto fail = [&](const QString &why) {
    if (error) *error = why;
    close();
    return false;
  };
  if (!settings.gateway) return fail(QStringLiteral("%1: not a gateway").arg(settings.devicePath));
  if (!checkSettings(settings, &text)) return fail(text);
  const platform::serialcomm::Gateway &g = *settings.gateway;
  timing_ = LineTiming{settings.baud, BitsPerChar(settings), 0};
  opening_ = true;
  const QDeadlineTimer deadline(kGatewayOpenMs);
  QElapsedTimer connecting;
  connecting.start();
  socket_.connectToHost(g.host, g.port);
  // The open is one call of the engine's: it waits here, bounded, for the gateway.
  if (!socket_.waitForConnected(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)))) {
    const QString why = socket_.error() == QAbstractSocket::SocketTimeoutError
                            ? QStringLiteral("нет ответа за %1 с").arg(kGatewayOpenMs / 1000)
                            : socket_.errorString();
    opening_ = false;
    return fail(QStringLiteral("%1: шлюз недоступен: %2").arg(g.address(), why));
  }
  // The round trip of the connection: every answer comes that much later than its wire time.
  timing_.latencyNs = connecting.nsecsElapsed();
  socket_.setSocketOption(QAbstractSocket::LowDelayOption, 1);
  const bool ready = setUp(deadline, &text);
  opening_ = false;
  if (!ready) return fail(QStringLiteral("%1: %2").arg(g.address(), text));
  if (socket_.state() != QAbstractSocket::ConnectedState)
    return fail(QStringLiteral("%1: %2").arg(g.address(), closedReason()));
  // Cleared after closedReason() has had its chance to quote it: text from the opening must not be
  // read as an answer from the line.
  in_.clear();
  up_ = true;
  return true;
}

bool TcpLineDevice::waitForBytes(const QDeadlineTimer &deadline, QString *error) {
  // What came with the gateway's hang-up is still to be read.
  if (socket_.bytesAvailable() > 0) return true;
  // Waits at least 1 ms: an expired deadline gives 0, and a negative timeout would make Qt wait
  // forever.
  if (socket_.state() == QAbstractSocket::ConnectedState &&
      socket_.waitForReadyRead(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1))))
    return true;
  if (socket_.state() != QAbstractSocket::ConnectedState ||
      socket_.error() == QAbstractSocket::RemoteHostClosedError)
    *error = closedReason();
  else
    *error = QStringLiteral("шлюз не ответил за %1 с").arg(kGatewayOpenMs / 1000);
  return false;
}

// A gateway that serves one client at a time tells a second one so in text, then hangs up.
QString TcpLineDevice::closedReason() const {
  const QString said = QString::fromLatin1(in_).simplified();
  if (said.isEmpty()) return QStringLiteral("шлюз закрыл соединение");
  return QStringLiteral("порт шлюза занят (шлюз ответил «%1»)").arg(said.left(80));
}

void TcpLineDevice::close() {
  opening_ = false;
  up_ = false;
  // A loss queued under the old number no longer matches and is dropped.
  ++openings_;
  in_.clear();
  // At once: the gateway may take its next client now.
  socket_.abort();
}

bool TcpLineDevice::isOpen() const {
  // Still false during setUp(), so write() refuses there; a set-up has to send through socket()
  // itself.
  return up_ && socket_.state() == QAbstractSocket::ConnectedState;
}

bool TcpLineDevice::write(const QByteArray &bytes) {
  if (!isOpen()) return false;
  const QByteArray wire = encode(bytes);
  if (socket_.write(wire) != wire.size()) return false;
  socket_.flush();
  // Counts the caller's bytes, not the encoded ones: if encode() turns 3 bytes into 4, this still
  // reports 3.
  Q_EMIT written(bytes.size());
  return true;
}

QByteArray TcpLineDevice::discardInput() {
  // Unread socket bytes still go through takeBytes(), so a subclass that parses the stream keeps
  // its place in it.
  takeBytes(socket_.readAll());
  return std::exchange(in_, {});
}

QByteArray TcpLineDevice::read() {
  return std::exchange(in_, {});
}

void TcpLineDevice::takeBytes(const QByteArray &bytes) {
  in_.append(bytes);
}

void TcpLineDevice::onReadyRead() {
  // While opening, the set-up reads for itself.
  if (opening_) return;
  const qsizetype before = in_.size();
  takeBytes(socket_.readAll());
  // A subclass may consume bytes without adding line data; then there is nothing to announce.
  if (in_.size() > before) Q_EMIT readyRead();
}

void TcpLineDevice::onGone() {
  // A hang-up raises both errorOccurred and disconnected; the first clears up_ and the second
  // stops here. Failures during open() stop here too, as open() returns them itself.
  if (!up_) return;
  up_ = false;
  const QString text = QStringLiteral("%1: %2").arg(settings_.devicePath, socket_.errorString());
  // Not inside the socket's own notification: the owner closes us.
  QMetaObject::invokeMethod(
      this,
      [this, text, opening = openings_] {
        if (opening == openings_) Q_EMIT lost(text);
      },
      Qt::QueuedConnection);
}

}  // namespace modbus
