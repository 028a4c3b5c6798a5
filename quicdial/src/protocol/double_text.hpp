// double_text.hpp: the text of a double and back, without the standard library's
// floating-point <charconv>: Apple's libc++ has floating-point to_chars only from macOS
// 13.3 on and from_chars for double not at all, and quicdial runs on macOS 10.12.
#pragma once

#include <cstddef>
#include <string_view>
#include <system_error>

namespace quicdial {

// kDoubleTextMax: room enough for every text double_to_chars writes; the longest are
// 24 characters ("-2.2250738585072014e-308") and integers below 1e23 in fixed form.
inline constexpr std::size_t kDoubleTextMax = 32;

// double_to_chars: writes finite `value` at `first` exactly as std::to_chars(first,
// last, value) does (the plain overload): the shortest digits that read back as `value`
// (the closest such digits when there are several), in fixed or scientific form,
// whichever is shorter, fixed on a tie; a fixed integer carries the value's exact
// digits. Needs kDoubleTextMax bytes of room; returns the end of the text.
// Example texts: "0", "-0", "1e+05", "123456", "0.001", "1e-04", "2.5e-05",
// "12345678901234567168", "1.7976931348623157e+308".
char* double_to_chars(char* first, double value);

// DoubleParse: what parse_double found.
struct DoubleParse {
  double value = 0;
  // ec: std::errc::invalid_argument when `text` is not a whole decimal number (digits,
  // an optional fraction and exponent, an optional leading minus sign),
  // std::errc::result_out_of_range when its magnitude rounds to infinity, or to zero
  // although it is not zero (as std::from_chars reports them).
  std::errc ec = std::errc();
};

// parse_double: `text` read as the nearest double (round to nearest, ties to even), as
// std::from_chars(first, last, value) reads a whole text in its general format.
DoubleParse parse_double(std::string_view text);

}  // namespace quicdial
