#pragma once

// The text of a device's name or identification object. Devices send bytes in whatever their maker
// chose: UTF-8 where valid, else Windows-1251 (the code page of the Russian-speaking sites these
// devices come from).

#include <QByteArrayView>
#include <QString>

namespace modbus {

// UTF-8 when the bytes are valid UTF-8, else Windows-1251; trailing NULs and blanks trimmed.
QString DeviceText(QByteArrayView bytes);

// Windows-1251 to text, by our own table (Qt knows this code page only through ICU). The one byte
// the code page leaves undefined (0x98) reads as U+FFFD.
QString FromWindows1251(QByteArrayView bytes);

}  // namespace modbus
