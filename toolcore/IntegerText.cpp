/*
 * Reads the text once from left to right: spaces, sign, hexadecimal prefix, then digits up to the
 * end. The magnitude grows unsigned, and the sign is applied last.
 */
#include "IntegerText.h"

std::optional<std::int32_t> TextToInt(QStringView text) {
  qsizetype i = 0;
  const qsizetype n = text.size();
  while (i < n && text[i] == u' ') ++i;
  bool negative = false;
  if (i < n && (text[i] == u'+' || text[i] == u'-')) {
    negative = text[i] == u'-';
    ++i;
  }
  bool hex = false;
  if (i < n && text[i] == u'$') {
    hex = true;
    ++i;
  } else if (i + 1 < n && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
    hex = true;
    i += 2;
  }
  // Stops the empty text and also a lone sign or prefix such as "-", "$" or "0x", which would
  // otherwise pass as 0.
  if (i == n) return std::nullopt;

  // Accumulate in 64 bits and stop as soon as the value cannot fit any more, so long texts never overflow.
  const std::uint64_t limit = hex ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
  std::uint64_t value = 0;
  for (; i < n; ++i) {
    const char16_t c = text[i].unicode();
    unsigned digit;
    if (c >= u'0' && c <= u'9') {
      digit = c - u'0';
    } else if (hex && c >= u'a' && c <= u'f') {
      digit = c - u'a' + 10;
    } else if (hex && c >= u'A' && c <= u'F') {
      digit = c - u'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * (hex ? 16 : 10) + digit;
    if (value > limit) return std::nullopt;
  }
  std::uint32_t bits = static_cast<std::uint32_t>(value);
  // Unsigned negation wraps by definition, so "-2147483648" works without signed overflow and
  // "-$FFFFFFFF" gives 1.
  if (negative) bits = 0u - bits;
  return static_cast<std::int32_t>(bits);
}
