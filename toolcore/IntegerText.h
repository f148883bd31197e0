#pragma once

#include <QStringView>
#include <cstdint>
#include <optional>

// The one integer conversion of the tool, used for port names, settings values and server versions:
// leading spaces, an optional sign, decimal digits or hexadecimal digits after '$' or "0x"; nothing may
// follow the digits. Decimal values must fit 32 bits; hexadecimal ones may use all 32 bits and wrap
// (so "$FFFFFFFF" is -1). Anything else, the empty text included, gives no value.
std::optional<std::int32_t> TextToInt(QStringView text);
