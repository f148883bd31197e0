#pragma once

// The Modbus operations the server offers, as requests and answer decoders. No I/O here: a line runs the
// requests, an Operation turns each answer into the next request or the final value.

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "MbMaster.h"

namespace quornasrv {

// Function codes.
inline constexpr std::uint8_t kFnReadCoils = 0x01;
inline constexpr std::uint8_t kFnReadDiscreteInputs = 0x02;
inline constexpr std::uint8_t kFnReadHoldingRegisters = 0x03;
inline constexpr std::uint8_t kFnReadInputRegisters = 0x04;
inline constexpr std::uint8_t kFnReadExceptionStatus = 0x07;
inline constexpr std::uint8_t kFnDiagnostics = 0x08;
inline constexpr std::uint8_t kFnWriteMultipleCoils = 0x0F;
inline constexpr std::uint8_t kFnWriteMultipleRegisters = 0x10;
inline constexpr std::uint8_t kFnReportServerId = 0x11;
inline constexpr std::uint8_t kFnEncapsulated = 0x2B;
inline constexpr std::uint8_t kMeiDeviceIdentification = 0x0E;

// Quantities one request may carry.
inline constexpr int kMaxReadRegisters = 125;
inline constexpr int kMaxWriteRegisters = 123;
inline constexpr int kMaxReadBits = 2000;
inline constexpr int kMaxWriteBits = 1968;
// Follow-up requests a device identification may ask for with "more follows".
inline constexpr int kMaxIdentificationFollowUps = 8;

// What an operation does after an answer.
struct Step {
  bool done = false;
  QByteArray nextPdu;         // when not done: the request to send next
  int result = modbus::kOk;   // when done
  QVariant value;             // when done
  std::uint8_t function = 0;  // the function the final result belongs to
};

// One logical operation: one or more transactions on the line.
class Operation {
 public:
  virtual ~Operation() = default;
  virtual QByteArray firstPdu() = 0;
  // Takes the outcome of the last request.
  virtual Step onOutcome(const modbus::Outcome &outcome) = 0;
  // The function reported while nothing has completed (used when the request never ran).
  virtual std::uint8_t function() const = 0;
};

// Reads of coils (01), discrete inputs (02), holding registers (03), input registers (04).
std::unique_ptr<Operation> MakeRead(std::uint8_t function, int address, int count);
// Writes of registers (10) and coils (0F).
std::unique_ptr<Operation> MakeWriteRegisters(int address, std::vector<std::uint16_t> values);
std::unique_ptr<Operation> MakeWriteCoils(int address, std::vector<bool> values);
// Diagnostics 08 sub-function 0 (echo).
std::unique_ptr<Operation> MakeEcho();
// Read Exception Status 07.
std::unique_ptr<Operation> MakeReadStatus();
// The device's name: Read Device Identification (basic), else Report Server ID.
std::unique_ptr<Operation> MakeDeviceName();

// One page of a Read Device Identification answer.
struct IdentificationPage {
  bool moreFollows = false;
  std::uint8_t nextObjectId = 0;
  std::vector<std::pair<std::uint8_t, QByteArray>> objects;
};
// Parses an answer PDU (function code first); nullopt when it is malformed.
std::optional<IdentificationPage> ParseIdentification(const QByteArray &pdu);
// The additional data of a Report Server ID answer PDU: the bytes after the server id and, when the
// device sends one, the run indicator.
std::optional<QByteArray> ParseServerIdName(const QByteArray &pdu);
// A device's text: UTF-8 when valid, else Windows-1251; trailing NULs and blanks trimmed.
QString DeviceText(const QByteArray &bytes);

// Values a client gives for a write: an integer or a list of integers (registers, 16 bits each, negative
// values as two's complement), a boolean or a list of booleans (coils; 0 and 1 pass as booleans).
std::optional<std::vector<std::uint16_t>> RegisterValues(const QVariant &value, QString *error);
std::optional<std::vector<bool>> CoilValues(const QVariant &value, QString *error);

}  // namespace quornasrv
