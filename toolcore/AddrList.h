#pragma once

#include <QString>
#include <QStringView>
#include <cstdint>
#include <vector>

// The address list grammar: numbers, lists and ranges such as "1, 2, 10-20".
struct AddrParseResult {
  // What was stored; after an error, what had been stored before it.
  std::vector<std::uint8_t> addrs;
  bool valid;
};

// Turns the address text into addresses. Any text gives an answer; the work is linear in its length.
AddrParseResult ParseAddrText(const QString &text);

// Stores one pending number (decimal digits, leading zeros allowed) into addrs, or closes a range with it
// when rangeFlag is set: the range starts after the address stored last. Clears rangeFlag when it closes
// a range. Returns false and leaves addrs unchanged when the number is out of bounds.
bool StoreAddrNumber(std::vector<std::uint8_t> &addrs, QStringView digits, bool &rangeFlag);
