#pragma once

// A serial line behind a gateway that speaks telnet with the COM-PORT option (RFC 2217): each open
// sets the line's speed, data size, parity and stop bits on the gateway, so a sweep can run through it.

#include <QByteArray>
#include <cstdint>
#include <vector>

#include "TcpLineDevice.h"

namespace modbus {

namespace telnet {
inline constexpr std::uint8_t kSe = 240, kSb = 250, kWill = 251, kWont = 252, kDo = 253, kDont = 254,
                              kIac = 255;
inline constexpr std::uint8_t kBinary = 0, kSuppressGoAhead = 3, kComPort = 44;
}  // namespace telnet

// Splits a telnet byte stream into data and commands. Any bytes are fine, and a command may be split
// across feeds at any point.
class TelnetParser {
 public:
  struct Command {
    std::uint8_t verb = 0;    // kWill, kWont, kDo, kDont or kSb
    std::uint8_t option = 0;  // for kSb the first byte of the subnegotiation
    QByteArray data;          // kSb: the rest of it, unescaped
  };
  // The data in these bytes; their commands are added to commands().
  QByteArray feed(const QByteArray &bytes);
  std::vector<Command> takeCommands() { return std::exchange(commands_, {}); }
  void reset();

 private:
  enum class State { Data, Iac, Verb, Sub, SubIac };
  State state_ = State::Data;
  std::uint8_t verb_ = 0;
  QByteArray sub_;
  std::vector<Command> commands_;
};

// Data bytes with each 0xFF doubled, as telnet carries them.
QByteArray TelnetEscape(const QByteArray &bytes);

class Rfc2217LineDevice final : public TcpLineDevice {
  Q_OBJECT
 public:
  using TcpLineDevice::TcpLineDevice;

 protected:
  bool checkSettings(const LineSettings &settings, QString *error) override;
  bool setUp(const QDeadlineTimer &deadline, QString *error) override;
  void takeBytes(const QByteArray &bytes) override;
  QByteArray encode(const QByteArray &bytes) const override { return TelnetEscape(bytes); }

 private:
  void handle(const TelnetParser::Command &c);
  void send(std::uint8_t verb, std::uint8_t option);
  void sendSub(std::uint8_t command, const QByteArray &value);
  // Sets one of the line's settings and reads its acknowledgement: the value the gateway took.
  bool set(std::uint8_t command, const QByteArray &value, const QDeadlineTimer &deadline, QByteArray *acked,
           QString *error);

  TelnetParser parser_;
  enum class Offer { Open, Accepted, Refused };
  Offer comPort_ = Offer::Open;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> answered_;  // verb and option we replied to
  std::uint8_t awaited_ = 0;                                     // the acknowledgement awaited
  std::optional<QByteArray> ack_;
  qint64 bestRoundTripNs_ = 0;
};

}  // namespace modbus
