#pragma once

// What a failing call threw, in place of try / QFAIL / catch in each test.

#include <optional>

// The error of type E the call threw; nothing when it returned (or a caller sees another type go past).
//   const auto e = ThrownBy<EOleSysError>([&] { comp.Connect(); });
//   QVERIFY2(e, "no error raised");
//   QCOMPARE(e->ErrorCode(), status);
template <typename E, typename Call>
std::optional<E> ThrownBy(Call &&call) {
  try {
    call();
  } catch (const E &e) {
    return e;
  }
  return std::nullopt;
}
