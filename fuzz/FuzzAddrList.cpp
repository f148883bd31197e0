// The address field's parser: any text gives an answer, the same one every time, with addresses that a
// list of that length can hold.

#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "AddrList.h"

namespace {
void Require(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
  const AddrParseResult a = ParseAddrText(text);
  const AddrParseResult b = ParseAddrText(text);
  Require(a.valid == b.valid && a.addrs == b.addrs);
  // Each character adds at most one number, and a range at most 256 addresses.
  Require(a.addrs.size() <= static_cast<std::size_t>(text.size()) * 256);
  if (text.trimmed().isEmpty()) Require(!a.valid || a.addrs.empty());
  return 0;
}
