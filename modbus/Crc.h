#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <cstdint>

namespace modbus {

// CRC-16/MODBUS (polynomial 0xA001 reflected, initial 0xFFFF).
std::uint16_t Crc16(QByteArrayView bytes);
// The frame with its CRC appended, low byte first.
QByteArray WithCrc(QByteArrayView frame);
// Whether the last two bytes are the CRC of the ones before them.
bool CrcOk(QByteArrayView frame);

}  // namespace modbus
