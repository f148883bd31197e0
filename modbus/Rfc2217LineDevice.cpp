/*
 * Speaks Telnet to a serial gateway, so that a port at the far end of a socket can be used as the
 * line. setUp() negotiates the COM-PORT option, then set() sends the serial parameters one at a
 * time, waiting for each answer before the next. Every read in these steps goes through
 * takeBytes(), where the parser splits payload from Telnet commands: payload joins the input,
 * commands go to handle(). handle() reports back through comPort_ and ack_, which the waiting
 * loops poll. What the gateway really took, and how fast it answered, ends up in timing_.
 */
#include "Rfc2217LineDevice.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <algorithm>

#include "MbMaster.h"

namespace modbus {

namespace {

Q_LOGGING_CATEGORY(lcLine, kLineLogCategory, QtInfoMsg)

using namespace telnet;

// The client's COM-PORT commands; the gateway answers each with the code plus 100.
constexpr std::uint8_t kSetBaudRate = 1, kSetDataSize = 2, kSetParity = 3, kSetStopSize = 4, kSetControl = 5;
constexpr std::uint8_t kServerOffset = 100;
// SET-CONTROL values: no flow control, DTR on, RTS on.
constexpr std::uint8_t kNoFlowControl = 1, kDtrOn = 8, kRtsOn = 11;
// A subnegotiation longer than this is no COM-PORT answer: its bytes are dropped.
constexpr qsizetype kMaxSub = 64;

QByteArray Byte(int v) {
  return QByteArray(1, static_cast<char>(v));
}

// Most significant byte first: 9600 is 0x2580 and becomes 00 00 25 80.
QByteArray Be32(std::uint32_t v) {
  QByteArray b(4, '\0');
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  return b;
}

// Reads at most four bytes; an empty answer gives 0, which setUp() ignores as a speed.
std::uint32_t FromBe32(const QByteArray &b) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4 && i < b.size(); ++i) v = (v << 8) | static_cast<std::uint8_t>(b[i]);
  return v;
}

std::uint8_t ParityCode(Parity p) {
  switch (p) {
    case Parity::Odd:
      return 2;
    case Parity::Even:
      return 3;
    case Parity::None:
      break;
  }
  return 1;
}

// Other codes, such as 4, have no Parity value here, so the caller keeps the parity it asked for.
std::optional<Parity> ParityOfCode(std::uint8_t c) {
  switch (c) {
    case 1:
      return Parity::None;
    case 2:
      return Parity::Odd;
    case 3:
      return Parity::Even;
    default:
      return std::nullopt;
  }
}

}  // namespace

void TelnetParser::reset() {
  state_ = State::Data;
  sub_.clear();
  commands_.clear();
}

// Returns the payload and queues commands in commands_. The state outlives the call, because a
// read may end anywhere: if FF is the last byte of one read and FF the first of the next, the
// second call yields the single data byte FF.
QByteArray TelnetParser::feed(const QByteArray &bytes) {
  QByteArray data;
  data.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto b = static_cast<std::uint8_t>(ch);
    switch (state_) {
      case State::Data:
        if (b == kIac)
          state_ = State::Iac;
        else
          data.append(ch);
        break;
      case State::Iac:
        if (b == kIac) {
          data.append(ch);
          state_ = State::Data;
        } else if (b >= kWill && b <= kDont) {
          verb_ = b;
          state_ = State::Verb;
        } else if (b == kSb) {
          sub_.clear();
          state_ = State::Sub;
        } else {
          state_ = State::Data;  // NOP, GA, a stray SE and the like carry nothing for us
        }
        break;
      case State::Verb:
        // Three-byte commands carry no data; the empty third field keeps them in the same shape as
        // subnegotiations.
        commands_.push_back({verb_, b, {}});
        state_ = State::Data;
        break;
      case State::Sub:
        if (b == kIac)
          state_ = State::SubIac;
        else if (sub_.size() < kMaxSub)
          sub_.append(ch);
        break;
      case State::SubIac:
        if (b == kIac) {
          // A doubled FF inside a subnegotiation is one value byte and counts once towards
          // kMaxSub.
          if (sub_.size() < kMaxSub) sub_.append(ch);
          state_ = State::Sub;
        } else {
          // SE ends it; anything else is a broken subnegotiation, ended all the same.
          if (b == kSe && !sub_.isEmpty())
            commands_.push_back({kSb, static_cast<std::uint8_t>(sub_[0]), sub_.mid(1)});
          sub_.clear();
          state_ = State::Data;
        }
        break;
    }
  }
  return data;
}

// Doubles each FF so the receiver doesn't read it as the start of a command: 00 FF 00 becomes 00
// FF FF 00.
QByteArray TelnetEscape(const QByteArray &bytes) {
  QByteArray out;
  out.reserve(bytes.size() + 4);
  for (const char ch : bytes) {
    out.append(ch);
    if (static_cast<std::uint8_t>(ch) == kIac) out.append(ch);
  }
  return out;
}

// error must not be null: it is written without a check when the stop bits are neither 1 nor 2.
bool Rfc2217LineDevice::checkSettings(const LineSettings &settings, QString *error) {
  if (settings.stopBits == 1 || settings.stopBits == 2) return true;
  *error = QStringLiteral("%1: %2 стоповых бита не поддерживаются")
               .arg(settings.devicePath)
               .arg(settings.stopBits);
  return false;
}

void Rfc2217LineDevice::send(std::uint8_t verb, std::uint8_t option) {
  const char cmd[] = {static_cast<char>(kIac), static_cast<char>(verb), static_cast<char>(option)};
  socket().write(cmd, sizeof cmd);
}

void Rfc2217LineDevice::sendSub(std::uint8_t command, const QByteArray &value) {
  QByteArray out;
  out.append(Byte(kIac)).append(Byte(kSb)).append(Byte(kComPort)).append(Byte(command));
  // Only the value needs escaping, as a speed may contain FF; the command codes are all small.
  out.append(TelnetEscape(value));
  out.append(Byte(kIac)).append(Byte(kSe));
  socket().write(out);
}

void Rfc2217LineDevice::handle(const TelnetParser::Command &c) {
  if (c.verb == kSb) {
    if (c.option != kComPort || c.data.isEmpty()) return;
    // The first data byte is the answer's code, the rest its value. Zero means nothing is awaited,
    // so an answer with code 0 can't match an idle awaited_.
    if (static_cast<std::uint8_t>(c.data[0]) == awaited_ && awaited_ != 0) ack_ = c.data.mid(1);
    return;  // other answers (SET-CONTROL, line and modem state) need nothing from us
  }
  if (c.option == kComPort && (c.verb == kDont || c.verb == kWont)) {
    comPort_ = Offer::Refused;
    return;
  }
  if (c.option == kComPort && c.verb == kDo) {
    comPort_ = Offer::Accepted;
    return;
  }
  // What we asked for ourselves needs no reply; anything else offered or asked is declined, once.
  if (c.option == kBinary && (c.verb == kDo || c.verb == kWill)) return;
  std::uint8_t reply = 0;
  if (c.verb == kWill)
    reply = c.option == kSuppressGoAhead ? kDo : kDont;
  else if (c.verb == kDo)
    reply = c.option == kSuppressGoAhead ? kWill : kWont;
  else
    return;  // a refusal of something we never asked for
  const auto key = std::make_pair(c.verb, c.option);
  // Replying once per verb and option keeps two ends from answering each other's replies forever.
  // DO and WILL of the same option are separate keys.
  if (std::find(answered_.begin(), answered_.end(), key) != answered_.end()) return;
  answered_.push_back(key);
  send(reply, c.option);
}

void Rfc2217LineDevice::takeBytes(const QByteArray &bytes) {
  // Feeding comes first, since it is what queues the commands taken below.
  appendInput(parser_.feed(bytes));
  for (const TelnetParser::Command &c : parser_.takeCommands()) handle(c);
}

// Sends one parameter and blocks until its answer arrives or waiting fails. The deadline is shared
// by the whole of setUp(), so a slow answer leaves less time for later ones.
bool Rfc2217LineDevice::set(std::uint8_t command, const QByteArray &value, const QDeadlineTimer &deadline,
                            QByteArray *acked, QString *error) {
  // For example, SET-BAUDRATE is 1, so its answer carries 101. This and the cleared ack_ must be
  // in place before any read, or an older answer could end the loop.
  awaited_ = static_cast<std::uint8_t>(command + kServerOffset);
  ack_.reset();
  QElapsedTimer roundTrip;
  roundTrip.start();
  sendSub(command, value);
  socket().flush();
  while (!ack_) {
    if (!waitForBytes(deadline, error)) return false;
    takeBytes(socket().readAll());
  }
  const qint64 rtt = roundTrip.nsecsElapsed();
  // Zero means no measurement yet. Round trips of 12, 9, 15 and 10 ms leave 9 ms.
  bestRoundTripNs_ = bestRoundTripNs_ == 0 ? rtt : std::min(bestRoundTripNs_, rtt);
  awaited_ = 0;
  *acked = *ack_;
  return true;
}

bool Rfc2217LineDevice::setUp(const QDeadlineTimer &deadline, QString *error) {
  // Clears what an earlier negotiation left: a half-read command would swallow the first new
  // bytes, and an old comPort_ would end the wait below at once.
  parser_.reset();
  comPort_ = Offer::Open;
  answered_.clear();
  bestRoundTripNs_ = 0;
  send(kWill, kComPort);
  // Binary is requested for each direction separately; the replies are not awaited.
  send(kWill, kBinary);
  send(kDo, kBinary);
  socket().flush();
  while (comPort_ == Offer::Open) {
    if (!waitForBytes(deadline, error)) return false;
    takeBytes(socket().readAll());
  }
  if (comPort_ == Offer::Refused) {
    *error = QStringLiteral("шлюз не принимает настройку порта (RFC 2217)");
    return false;
  }
  const LineSettings &s = settings();
  const QString where = s.devicePath;
  QByteArray acked;
  // Speed, data size, parity, stop size, in this order; each acknowledgement says what the gateway took.
  if (!set(kSetBaudRate, Be32(static_cast<std::uint32_t>(s.baud)), deadline, &acked, error)) return false;
  // Zero or a value that turns negative is no usable speed, so timing_ keeps its baud and no
  // warning is logged.
  if (const auto baud = static_cast<std::int32_t>(FromBe32(acked)); baud != s.baud && baud > 0) {
    qCWarning(lcLine).noquote()
        << QStringLiteral("%1: шлюз установил скорость %2 бод вместо %3").arg(where).arg(baud).arg(s.baud);
    timing_.baud = baud;
  }
  if (!set(kSetDataSize, Byte(8), deadline, &acked, error)) return false;
  if (acked != Byte(8))
    qCWarning(lcLine).noquote() << QStringLiteral("%1: шлюз установил %2 бит данных вместо 8")
                                       .arg(where)
                                       .arg(acked.isEmpty() ? 0 : static_cast<std::uint8_t>(acked[0]));
  const std::uint8_t parity = ParityCode(s.parity);
  // Starts as the requested settings and is corrected by the answers, so the character length
  // below matches what the gateway really uses.
  LineSettings took = s;
  if (!set(kSetParity, Byte(parity), deadline, &acked, error)) return false;
  if (acked != Byte(parity)) {
    const std::uint8_t code = acked.isEmpty() ? 0 : static_cast<std::uint8_t>(acked[0]);
    qCWarning(lcLine).noquote()
        << QStringLiteral("%1: шлюз установил чётность %2 вместо %3").arg(where).arg(code).arg(parity);
    if (const auto p = ParityOfCode(code)) took.parity = *p;
  }
  const std::uint8_t stop = s.stopBits == 2 ? 2 : 1;
  if (!set(kSetStopSize, Byte(stop), deadline, &acked, error)) return false;
  if (acked != Byte(stop)) {
    const std::uint8_t code = acked.isEmpty() ? 0 : static_cast<std::uint8_t>(acked[0]);
    qCWarning(lcLine).noquote()
        << QStringLiteral("%1: шлюз установил %2 стоповых бита вместо %3").arg(where).arg(code).arg(stop);
    if (code == 1 || code == 2) took.stopBits = code;
  }
  timing_.bitsPerChar = BitsPerChar(took);
  // Their acknowledgements are optional (some gateways never send them): not awaited.
  sendSub(kSetControl, Byte(kNoFlowControl));
  sendSub(kSetControl, Byte(kDtrOn));
  sendSub(kSetControl, Byte(kRtsOn));
  socket().flush();
  // The measurement can only lower the latency: 16 ms with a best round trip of 9 ms becomes 9,
  // while 5 ms stays 5.
  if (bestRoundTripNs_ > 0) timing_.latencyNs = std::min(timing_.latencyNs, bestRoundTripNs_);
  return true;
}

}  // namespace modbus
