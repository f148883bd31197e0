#pragma once

// The Modbus operations the server offers. No I/O here: a line runs the requests, an Operation turns
// each answer (built and decoded by the modbus library) into the next request or the final value.

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Frames.h"
#include "MbMaster.h"
#include "QuornaSrv_TLB.h"

namespace quornasrv {

// Follow-up requests a device identification may ask for with "more follows".
inline constexpr int kMaxIdentificationFollowUps = 8;

// The engine's codes go to clients unchanged as TxMBResult, and the channel's parity to the engine as
// modbus::Parity: both pairs must stay the same row by row.
static_assert(int(QuornaSrv_TLB::mrOk) == modbus::kOk);
static_assert(int(QuornaSrv_TLB::mrNoAnswer) == modbus::kNoAnswer);
static_assert(int(QuornaSrv_TLB::mrCrcError) == modbus::kCrcError);
static_assert(int(QuornaSrv_TLB::mrCannotSend) == modbus::kCannotSend);
static_assert(int(QuornaSrv_TLB::mrIllegalFunction) == modbus::kException1);
static_assert(int(QuornaSrv_TLB::mrIllegalValue) == modbus::kException3);
static_assert(int(QuornaSrv_TLB::mrDeviceFailure) == modbus::kException4);
static_assert(int(QuornaSrv_TLB::mrAcknowledge) == modbus::kException5);
static_assert(int(QuornaSrv_TLB::mrBusy) == modbus::kException6);
static_assert(int(QuornaSrv_TLB::mrNegativeAck) == modbus::kException7);
static_assert(int(QuornaSrv_TLB::mrMemoryParity) == modbus::kException8);
static_assert(int(QuornaSrv_TLB::mrIllegalAddress) == modbus::kException2);
static_assert(int(QuornaSrv_TLB::mrWrongAddress) == modbus::kWrongAddress);
static_assert(int(QuornaSrv_TLB::mrWrongFunction) == modbus::kWrongFunction);
static_assert(int(QuornaSrv_TLB::mrUnknown) == modbus::kUnknownError);
static_assert(int(QuornaSrv_TLB::mrTypeError) == modbus::kTypeError);
static_assert(int(QuornaSrv_TLB::mrBadLength) == modbus::kBadLength);
static_assert(int(QuornaSrv_TLB::mrBadFloat) == modbus::kBadFloat);
static_assert(int(QuornaSrv_TLB::paEven) == int(modbus::Parity::Even));
static_assert(int(QuornaSrv_TLB::paOdd) == int(modbus::Parity::Odd));
static_assert(int(QuornaSrv_TLB::paNone) == int(modbus::Parity::None));

// What an operation does after an answer.
struct Step {
  bool done = false;
  QByteArray nextPdu;         // when not done: the request to send next
  int result = modbus::kOk;   // when done: a modbus::Result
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

// Reads of coils (01), discrete inputs (02), holding registers (03), input registers (04). A range the
// request cannot carry gives an empty request, which the engine finishes with kCannotSend.
std::unique_ptr<Operation> MakeRead(std::uint8_t function, int address, int count);
// The request such a read sends, or why there is none.
modbus::PduOrError ReadRequest(std::uint8_t function, int address, int count);
// Writes of registers (10) and coils (0F).
std::unique_ptr<Operation> MakeWriteRegisters(int address, std::vector<std::uint16_t> values);
std::unique_ptr<Operation> MakeWriteCoils(int address, std::vector<bool> values);
// Diagnostics 08 sub-function 0 (echo).
std::unique_ptr<Operation> MakeEcho();
// Read Exception Status 07.
std::unique_ptr<Operation> MakeReadStatus();
// The device's name: Read Device Identification (basic), else Report Server ID.
std::unique_ptr<Operation> MakeDeviceName();

// Values a client gives for a write: an integer or a list of integers (registers, 16 bits each, negative
// values as two's complement), a boolean or a list of booleans (coils; 0 and 1 pass as booleans).
std::optional<std::vector<std::uint16_t>> RegisterValues(const QVariant &value, QString *error);
std::optional<std::vector<bool>> CoilValues(const QVariant &value, QString *error);

}  // namespace quornasrv
