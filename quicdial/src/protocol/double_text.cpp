// double_text.cpp: double_to_chars on {fmt}'s shortest digits (Dragonbox), parse_double
// on fast_float; both libraries are header-only here, so the program imports nothing new.
// Cost per number, measured on the development machine (GCC 12, -O2) over timings like
// those of a capture (milliseconds with three decimals, 0.001 to 10000):
//   std::to_chars (libstdc++'s Ryu)      ~43 ns
//   double_to_chars                      ~52 ns
// A request writes at most two such numbers (with captureNetwork), next to microseconds
// of other work; error texts are the only readers of parse_double.
#include "double_text.hpp"

#include <fast_float/fast_float.h>
#include <fmt/format.h>

#include <cassert>
#include <cmath>
#include <cstring>

namespace quicdial {

namespace {

// ShortestDigits: a finite non-zero double's shortest round-trip digits: value =
// digits[0].digits[1..count) x 10^exponent, without leading or trailing zeros.
struct ShortestDigits {
  char digits[20];
  int count = 0;
  int exponent = 0;
};

// shortest_digits: reads {fmt}'s shortest text of |value| back into its digits. {fmt}
// writes those digits in fixed form ("0.00123", "1500", the integer padded with zeros)
// or with an exponent ("1.5e+20", "1e-07"); either way the text names one decimal digit
// string and where its point goes. Returns count 0 for zero.
ShortestDigits shortest_digits(double magnitude) {
  char text[kDoubleTextMax];
  const auto written = fmt::format_to_n(text, sizeof text, "{}", magnitude);
  assert(written.size <= sizeof text);  // at most 23 characters ("2.2250738585072014e-308")
  const char* const end = written.out;
  ShortestDigits d;
  const char* p = text;
  int seen = 0;     // mantissa digits read, leading zeros included
  int point = -1;   // mantissa digits before the decimal point, -1 while none seen
  int leading = 0;  // zeros before the first significant digit
  for (; p != end && *p != 'e'; ++p) {
    if (*p == '.') {
      point = seen;
      continue;
    }
    ++seen;
    if (d.count == 0 && *p == '0') {
      ++leading;
      continue;
    }
    assert(d.count < static_cast<int>(sizeof d.digits));
    d.digits[d.count++] = *p;
  }
  if (d.count == 0) return d;
  if (point < 0) point = seen;
  int scale = 0;  // the power of ten after 'e'
  if (p != end) {
    ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    for (; p != end; ++p) scale = scale * 10 + (*p - '0');
    if (negative) scale = -scale;
  }
  while (d.digits[d.count - 1] == '0') --d.count;
  d.exponent = point - 1 - leading + scale;
  return d;
}

char* copy(char* out, const char* from, int count) {
  std::memcpy(out, from, static_cast<std::size_t>(count));
  return out + count;
}

}  // namespace

// The form is chosen as std::to_chars chooses it: by the length of each text (the sign
// counts the same in both), fixed on a tie.
char* double_to_chars(char* first, double value) {
  assert(std::isfinite(value));
  char* out = first;
  if (std::signbit(value)) *out++ = '-';
  const double magnitude = std::fabs(value);
  const ShortestDigits d = shortest_digits(magnitude);
  if (d.count == 0) {
    *out++ = '0';
    return out;
  }
  const int n = d.count;
  const int x = d.exponent;
  const int x_digits = (x < 0 ? -x : x) >= 100 ? 3 : 2;  // to_chars writes at least two
  const int scientific_length = n + (n > 1 ? 1 : 0) + 2 + x_digits;
  const int fixed_length = x >= n - 1 ? x + 1 : x >= 0 ? n + 1 : n + 1 - x;
  if (fixed_length <= scientific_length) {
    if (x >= n - 1) {
      // An integer: std::to_chars writes its exact digits, which for values of 2^53 and
      // more go on where the shortest digits stop (12345678901234567168, not ...7000).
      // The length test keeps it below 10^23, well within what {fmt} writes exactly.
      return fmt::format_to(out, "{:.0f}", magnitude);
    }
    if (x >= 0) {
      out = copy(out, d.digits, x + 1);
      *out++ = '.';
      return copy(out, d.digits + x + 1, n - x - 1);
    }
    *out++ = '0';
    *out++ = '.';
    for (int i = 0; i < -x - 1; ++i) *out++ = '0';
    return copy(out, d.digits, n);
  }
  *out++ = d.digits[0];
  if (n > 1) {
    *out++ = '.';
    out = copy(out, d.digits + 1, n - 1);
  }
  *out++ = 'e';
  *out++ = x < 0 ? '-' : '+';
  const int a = x < 0 ? -x : x;
  if (x_digits == 3) *out++ = static_cast<char>('0' + a / 100);
  *out++ = static_cast<char>('0' + a / 10 % 10);
  *out++ = static_cast<char>('0' + a % 10);
  return out;
}

DoubleParse parse_double(std::string_view text) {
  DoubleParse r;
  const char* const first = text.data();
  const char* const last = first + text.size();
  // fast_float reads "inf" and "nan" too; a number here starts with a digit or a point.
  const char* start = first != last && *first == '-' ? first + 1 : first;
  if (start == last || !((*start >= '0' && *start <= '9') || *start == '.')) {
    r.ec = std::errc::invalid_argument;
    return r;
  }
  const auto parsed = fast_float::from_chars(first, last, r.value);
  if ((parsed.ec != std::errc() && parsed.ec != std::errc::result_out_of_range) || parsed.ptr != last) {
    r.ec = std::errc::invalid_argument;
    return r;
  }
  // Older fast_float releases round out-of-range texts to infinity or zero without
  // saying so; std::from_chars calls both out of range.
  bool nonzero = false;
  for (const char* p = start; p != last && *p != 'e' && *p != 'E'; ++p) nonzero = nonzero || (*p >= '1' && *p <= '9');
  if (parsed.ec == std::errc::result_out_of_range || std::isinf(r.value) || (r.value == 0 && nonzero)) {
    r.ec = std::errc::result_out_of_range;
  }
  return r;
}

}  // namespace quicdial
