/*
 * Computes the Modbus CRC byte by byte from a table built at compile time, and appends or checks
 * it at the end of a frame.
 */
#include "Crc.h"

#include <array>

namespace modbus {

namespace {
// Entry i is what the CRC register becomes when the eight bits of i are shifted out, lowest first.
constexpr std::array<std::uint16_t, 256> MakeTable() {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t c = static_cast<std::uint16_t>(i);
    for (int k = 0; k < 8; ++k)
      c = (c & 1u) ? static_cast<std::uint16_t>((c >> 1) ^ 0xA001u) : static_cast<std::uint16_t>(c >> 1);
    t[i] = c;
  }
  return t;
}
constexpr auto kTable = MakeTable();
}  // namespace

std::uint16_t Crc16(QByteArrayView bytes) {
  std::uint16_t crc = 0xFFFF;
  for (char ch : bytes)
    crc = static_cast<std::uint16_t>((crc >> 8) ^ kTable[(crc ^ static_cast<std::uint8_t>(ch)) & 0xFFu]);
  return crc;
}

QByteArray WithCrc(QByteArrayView frame) {
  QByteArray out(frame.data(), frame.size());
  const std::uint16_t crc = Crc16(frame);
  out.append(static_cast<char>(crc & 0xFF));
  out.append(static_cast<char>(crc >> 8));
  return out;
}

bool CrcOk(QByteArrayView frame) {
  // A CRC needs at least one byte before it; this also keeps first() from a negative size.
  if (frame.size() < 3) return false;
  const std::uint16_t crc = Crc16(frame.first(frame.size() - 2));
  return static_cast<std::uint8_t>(frame[frame.size() - 2]) == (crc & 0xFF) &&
         static_cast<std::uint8_t>(frame[frame.size() - 1]) == (crc >> 8);
}

}  // namespace modbus
