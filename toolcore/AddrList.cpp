#include "AddrList.h"

namespace {

constexpr int kMaxAddr = 255;

bool IsDigit(QChar c) {
  return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// The value of a digit run, or -1 when it is empty or above kMaxAddr. Never overflows: leading zeros are
// skipped and more than three significant digits are out of range at once.
int DigitsValue(QStringView digits) {
  qsizetype i = 0;
  while (i < digits.size() && digits[i] == QLatin1Char('0')) ++i;
  const QStringView significant = digits.mid(i);
  if (digits.isEmpty() || significant.size() > 3) return -1;
  int value = 0;
  for (QChar c : significant) {
    if (!IsDigit(c)) return -1;
    value = value * 10 + (c.unicode() - u'0');
  }
  return value <= kMaxAddr ? value : -1;
}

}  // namespace

bool StoreAddrNumber(std::vector<std::uint8_t> &addrs, QStringView digits, bool &rangeFlag) {
  const int value = DigitsValue(digits);
  if (!rangeFlag) {
    if (value < 0) return false;
    addrs.push_back(static_cast<std::uint8_t>(value));
    return true;
  }
  rangeFlag = false;
  if (addrs.empty() || value < 0) return false;
  const int lower = addrs.back();
  if (value <= lower) return false;
  for (int a = lower + 1; a <= value; ++a) addrs.push_back(static_cast<std::uint8_t>(a));
  return true;
}

AddrParseResult ParseAddrText(const QString &text) {
  enum State { Start, InNumber, AfterSeparator };
  AddrParseResult result{{}, false};
  State state = Start;
  bool rangeFlag = false;
  // The pending number is always one run of digits of the text: its start and length.
  qsizetype pendingStart = 0;
  qsizetype pendingLength = 0;
  auto store = [&] {
    const bool ok =
        StoreAddrNumber(result.addrs, QStringView(text).mid(pendingStart, pendingLength), rangeFlag);
    pendingLength = 0;
    return ok;
  };
  const QChar space(0x20);
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    switch (state) {
      case Start:
        if (c == space) continue;
        if (!IsDigit(c)) return result;
        pendingStart = i;
        pendingLength = 1;
        state = InNumber;
        break;
      case InNumber:
        if (IsDigit(c)) {
          ++pendingLength;
        } else if (c == space || c == QLatin1Char(',')) {
          if (!store()) return result;
          state = AfterSeparator;
        } else if (c == QLatin1Char('-')) {
          if (!store()) return result;
          rangeFlag = true;
          state = AfterSeparator;
        } else {
          return result;
        }
        break;
      case AfterSeparator:
        if (c == space || c == QLatin1Char(',')) continue;
        if (c == QLatin1Char('-')) {
          rangeFlag = true;
        } else if (IsDigit(c)) {
          pendingStart = i;
          pendingLength = 1;
          state = InNumber;
        } else {
          return result;
        }
        break;
    }
  }
  if (text.isEmpty()) return result;
  if (pendingLength > 0 && !store()) return result;
  // A range left open at the end ("1-") is ignored.
  result.valid = !result.addrs.empty();
  return result;
}
