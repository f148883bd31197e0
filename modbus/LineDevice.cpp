#include "LineDevice.h"

#include "SerialLineDevice.h"

namespace modbus {

int BitsPerChar(const LineSettings &settings) {
  return 1 + 8 + (settings.parity == Parity::None ? 0 : 1) + (settings.stopBits == 2 ? 2 : 1);
}

std::unique_ptr<LineDevice> MakeLineDevice(const LineSettings &settings) {
  if (settings.gateway) return nullptr;  // no gateway devices yet
  return std::make_unique<SerialLineDevice>();
}

}  // namespace modbus
