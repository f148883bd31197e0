/*
 * Derives from line settings the character size for timing and the device to open.
 */
#include "LineDevice.h"

#include "Rfc2217LineDevice.h"
#include "SerialLineDevice.h"
#include "TcpLineDevice.h"

namespace modbus {

int BitsPerChar(const LineSettings &settings) {
  // Any stopBits but 2 counts as one; 8E1 gives 1+8+1+1 = 11.
  return 1 + 8 + (settings.parity == Parity::None ? 0 : 1) + (settings.stopBits == 2 ? 2 : 1);
}

std::unique_ptr<LineDevice> MakeLineDevice(const LineSettings &settings) {
  using Kind = platform::serialcomm::Gateway::Kind;
  if (!settings.gateway) return std::make_unique<SerialLineDevice>();
  if (settings.gateway->kind == Kind::Rfc2217) return std::make_unique<Rfc2217LineDevice>();
  // Every other gateway kind lands here.
  return std::make_unique<TcpLineDevice>();
}

}  // namespace modbus
