// pattern.hpp: the deterministic body bytes that h3testserver sends for /bytes/N,
// /slow/CHUNKS/BYTES/MS and /reset-after/N, shared with the tests that check them.
//
// Byte i of such a body (i counted from 0 at the first body byte) is
//   (i * 31 + 7) mod 251
// so the sequence repeats every 251 bytes and never holds the value 251..255.
#pragma once

#include <cstddef>
#include <cstdint>

namespace h3server {

// kPatternPeriod: the length after which the pattern repeats, in bytes.
inline constexpr std::uint64_t kPatternPeriod = 251;

// pattern_byte: body byte number `i`.
constexpr std::uint8_t pattern_byte(std::uint64_t i) {
  return static_cast<std::uint8_t>(((i % kPatternPeriod) * 31 + 7) % kPatternPeriod);
}

// pattern_matches: whether `data` equals the pattern bytes starting at body offset `offset`.
inline bool pattern_matches(const std::uint8_t* data, std::size_t len, std::uint64_t offset = 0) {
  for (std::size_t i = 0; i < len; ++i) {
    if (data[i] != pattern_byte(offset + i)) return false;
  }
  return true;
}

}  // namespace h3server
