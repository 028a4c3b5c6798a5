// Tests of double_to_chars and parse_double, which stand in for the standard library's
// floating-point <charconv>: every text must stay exactly what std::to_chars and
// std::from_chars gave before, since hosts read these numbers (timings) and error texts.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "double_text.hpp"
#include "json_reader.hpp"

namespace quicdial {
namespace {

std::string text_of(double v) {
  char buf[kDoubleTextMax];
  return std::string(buf, double_to_chars(buf, v));
}

// The texts std::to_chars wrote (libstdc++ 12) for values at every turn of its rules:
// the fixed/scientific choice and its tie, exponents of one to three digits, integers
// past 2^53 in exact digits, subnormals and the ends of the range.
TEST(DoubleText, WritesWhatToCharsWrote) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {0x0p+0, "0"},
      {-0x0p+0, "-0"},
      {0x1p+0, "1"},
      {-0x1p+0, "-1"},
      {0x1.86ap+16, "1e+05"},
      {-0x1.86ap+16, "-1e+05"},
      {0x1.e24p+16, "123456"},
      {0x1.c6bf52634p+49, "1e+15"},
      {0x1.1c37937e08p+53, "1e+16"},
      {0x1.b1ae4d6e2ef5p+69, "1e+21"},
      {0x1.0f0cf064dd592p+73, "1e+22"},
      {0x1.52d02c7e14af6p+76, "1e+23"},
      {0x1.999999999999ap-4, "0.1"},
      {0x1.3333333333333p-2, "0.3"},
      {0x1.5555555555555p-2, "0.3333333333333333"},
      {0x1.0624dd2f1a9fcp-10, "0.001"},
      {0x1.a36e2eb1c432dp-14, "1e-04"},
      {0x1.64840e1719f8p-13, "0.00017"},
      {0x1.a36e2eb1c432dp-16, "2.5e-05"},
      {0x1.ad7f29abcaf48p-24, "1e-07"},
      {0x1.8b0a3d70a3d71p+3, "12.345"},
      {0x1.24c41d4fdf3b6p+18, "299792.458"},
      {0x1.4c08p+17, "170000"},
      {0x1.249ad2594c37dp+332, "1e+100"},
      {0x1.bff2ee48e053p-333, "1e-100"},
      {0x0.0000000000001p-1022, "5e-324"},
      {0x0.0000000000002p-1022, "1e-323"},
      {0x0.fffffffffffffp-1022, "2.225073858507201e-308"},
      {0x1p-1022, "2.2250738585072014e-308"},
      {0x1.fffffffffffffp+1023, "1.7976931348623157e+308"},
      {0x1p-52, "2.220446049250313e-16"},
      {0x1p+53, "9007199254740992"},
      {0x1.0000000000001p+53, "9007199254740994"},
      {0x1.56a95319d63e1p+63, "12345678901234567168"},
      {0x1.ac53a7e04bcdap+66, "123456789012345683968"},
      {0x1.3333333333334p-2, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.in), c.out) << std::hexfloat << c.in;
}

// Where the standard library has floating-point to_chars (libstdc++, and libc++ outside
// Apple's systems), millions of values against it: random bit patterns (every exponent),
// integers, short decimals and their neighbours, and both sides of every power of two and
// of ten, where the rounding interval is lopsided.
#if defined(__cpp_lib_to_chars) || (defined(_LIBCPP_VERSION) && !defined(__APPLE__))
TEST(DoubleText, AgreesWithToCharsWhereTheLibraryHasIt) {
  std::mt19937_64 rng(20240601);
  long checked = 0;
  long wrong = 0;
  const auto check = [&](double v) {
    if (!std::isfinite(v)) return;
    char want[64];
    const auto end = std::to_chars(want, want + sizeof want, v).ptr;
    const std::string got = text_of(v);
    ++checked;
    if (got != std::string_view(want, static_cast<std::size_t>(end - want)) && ++wrong <= 10) {
      ADD_FAILURE() << std::hexfloat << v << ": " << got << " instead of " << std::string_view(want, end - want);
    }
  };
  for (int i = 0; i < 400000; ++i) check(std::bit_cast<double>(rng()));
  for (int i = 0; i < 200000; ++i) check(static_cast<double>(rng() >> (rng() % 64)));
  for (int i = 0; i < 200000; ++i) {
    const double v = static_cast<double>(rng() % 100000000) / std::pow(10.0, static_cast<double>(rng() % 12));
    check(v);
    check(std::nextafter(v, 0.0));
    check(std::nextafter(v, INFINITY));
  }
  for (int e = -1074; e <= 1023; ++e) {
    const double p = std::ldexp(1.0, e);
    for (double v : {p, std::nextafter(p, 0.0), std::nextafter(p, INFINITY)}) check(v);
  }
  for (int e = -323; e <= 308; ++e) {
    const double p = std::strtod(("1e" + std::to_string(e)).c_str(), nullptr);
    for (double v : {p, std::nextafter(p, 0.0), std::nextafter(p, INFINITY)}) check(v);
  }
  EXPECT_EQ(wrong, 0) << "of " << checked;
}
#endif

// parse_double reads a number as std::from_chars did; every text double_to_chars writes
// reads back as its value.
TEST(DoubleText, ParsesAsFromCharsDid) {
  struct Case {
    const char* in;
    double value;
    std::errc ec;
  };
  const Case cases[] = {
      {"1e3", 1000.0, std::errc()},
      {"1E3", 1000.0, std::errc()},
      {"-2.5e-3", -0.0025, std::errc()},
      {"-0.0", -0.0, std::errc()},
      {"0e5000", 0.0, std::errc()},
      {"9007199254740993", 9007199254740992.0, std::errc()},              // ties to even
      {"1.7976931348623158e308", DBL_MAX, std::errc()},                   // rounds down to the largest
      {"2.4703282292062328e-324", 0x0.0000000000001p-1022, std::errc()},  // rounds up to the smallest
      {"1e-320", 1e-320, std::errc()},
      {"1.7976931348623159e308", 0, std::errc::result_out_of_range},
      {"1e400", 0, std::errc::result_out_of_range},
      {"-1e400", 0, std::errc::result_out_of_range},
      {"1e-400", 0, std::errc::result_out_of_range},
      {"2.4703282292062327e-324", 0, std::errc::result_out_of_range},
      {"", 0, std::errc::invalid_argument},
      {"-", 0, std::errc::invalid_argument},
      {"inf", 0, std::errc::invalid_argument},
      {"nan", 0, std::errc::invalid_argument},
      {"1e", 0, std::errc::invalid_argument},
      {"12 ", 0, std::errc::invalid_argument},
  };
  for (const auto& c : cases) {
    const DoubleParse got = parse_double(c.in);
    EXPECT_EQ(got.ec, c.ec) << c.in;
    if (c.ec == std::errc()) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got.value), std::bit_cast<std::uint64_t>(c.value)) << c.in;
    }
  }
  std::mt19937_64 rng(7);
  for (int i = 0; i < 100000; ++i) {
    const double v = std::bit_cast<double>(rng());
    if (!std::isfinite(v)) continue;
    const DoubleParse back = parse_double(text_of(v));
    ASSERT_EQ(back.ec, std::errc()) << text_of(v);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back.value), std::bit_cast<std::uint64_t>(v)) << text_of(v);
  }
}

// The number in a type error: as the old reader named it (std::from_chars, then the JSON
// writer's text), the token itself when it is out of range.
TEST(DoubleText, NamesNumbersInTypeErrorsAsBefore) {
  struct Case {
    const char* token;
    const char* named;
  };
  const Case cases[] = {
      {"1e400", "1e400"},
      {"-1e-400", "-1e-400"},
      {"4.9e-324", "5e-324"},
      {"2e-324", "2e-324"},
      {"3e-324", "5e-324"},
      {"2.4703282292062327e-324", "2.4703282292062327e-324"},
      {"1e-320", "1e-320"},
      {"0e5000", "0.0"},
      {"-0.0", "-0.0"},
      {"123.456", "123.456"},
      {"1E3", "1000.0"},
      {"-2.5e-3", "-0.0025"},
      {"1.7976931348623158e308", "1.7976931348623157e308"},
      {"1.7976931348623159e308", "1.7976931348623159e308"},
      {"17976931348623158079e289", "1.7976931348623157e308"},
      {"9007199254740993.0", "9007199254740992.0"},
      {"1e22", "1e22"},
      {"123456789012345678901234567890.5", "1.2345678901234568e29"},
      {"1.00000000000000011102230246251565404236316680908203125", "1.0"},
      {"2.2250738585072011e-308", "2.225073858507201e-308"},
      {"0.000001", "1e-6"},
      {"1.0e+2", "100.0"},
  };
  for (const auto& c : cases) {
    const JsonNumber n{JsonNumber::Kind::other, 0, c.token};
    EXPECT_EQ(describe_number(n), std::string("floating point `") + c.named + "`") << c.token;
  }
}

}  // namespace
}  // namespace quicdial
