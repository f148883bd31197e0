// The server's reading of device answers: an operation fed with arbitrary outcomes (result code and
// answer PDU) must end within its bounds with a result from the table and ask only for frames that fit;
// the name decoders stay inside what they are given.

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "DeviceText.h"
#include "Frames.h"
#include "ModbusOps.h"

using namespace quornasrv;

namespace {
void Require(bool condition) {
  if (!condition) std::abort();
}

std::unique_ptr<Operation> MakeOperation(std::uint8_t kind, std::uint8_t p1, std::uint8_t p2) {
  switch (kind % 8) {
    case 0:
      return MakeDeviceName();
    case 1:
      return MakeRead(modbus::kReadHoldingRegisters, p1, p2 % modbus::kMaxReadRegisters + 1);
    case 2:
      return MakeRead(modbus::kReadCoils, p1, p2 * 8 % modbus::kMaxReadBits + 1);
    case 3:
      return MakeRead(modbus::kReadInputRegisters, p1, p2 % modbus::kMaxReadRegisters + 1);
    case 4:
      return MakeWriteRegisters(p1, std::vector<std::uint16_t>(p2 % 20 + 1, 0x1234));
    case 5:
      return MakeWriteCoils(p1, std::vector<bool>(p2 % 40 + 1, true));
    case 6:
      return MakeEcho();
    default:
      return MakeReadStatus();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 3) return 0;
  auto op = MakeOperation(data[0], data[1], data[2]);
  const QByteArray first = op->firstPdu();
  Require(!first.isEmpty() && first.size() <= modbus::kMaxPdu);
  // Outcomes: result byte, length byte, PDU.
  std::size_t at = 3;
  int steps = 0;
  while (at + 2 <= size) {
    modbus::Outcome o;
    o.result = data[at] % (modbus::kBadFloat + 1);  // the codes the engine gives
    const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
    o.pdu = QByteArray(reinterpret_cast<const char *>(data + at + 2), static_cast<qsizetype>(length));
    at += 2 + length;
    const Step step = op->onOutcome(o);
    ++steps;
    if (step.done) {
      Require(step.result >= modbus::kOk && step.result <= modbus::kBadFloat);
      Require(step.function != 0);
      if (step.result != modbus::kOk) Require(!step.value.isValid());
      break;
    }
    Require(!step.nextPdu.isEmpty() && step.nextPdu.size() <= modbus::kMaxPdu);
    // Follow-ups are bounded: the identification pages, then one Report Server ID.
    Require(steps <= kMaxIdentificationFollowUps + 2);
  }

  const QByteArray rest(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
  if (const auto id = modbus::DecodeDeviceIdentification(rest)) {
    qsizetype total = 0;
    for (const modbus::DeviceIdObject &o : id->objects) total += 2 + o.value.size();
    Require(total <= rest.size() - 7);
  }
  if (const auto report = modbus::DecodeReportServerId(rest))
    Require(report->additional.size() <= rest.size() - 2);
  const QString text = modbus::DeviceText(rest);
  Require(text.size() <= rest.size());
  Require(modbus::FromWindows1251(rest).size() == rest.size());
  return 0;
}
