// json_scan.hpp: finds, eight bytes at a time, where a run of bytes that a JSON string
// carries unchanged ends: the writer copies such a run whole between its quotation marks,
// the reader copies it whole out of the text. Header names and values, URLs and keys are
// nearly always one such run, so a string costs a word test per eight bytes rather than
// a table lookup per byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quicdial::json_scan {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// may_stop: zero exactly when no byte of `word` is a quotation mark, a reverse solidus or
// below 0x20, nor, when `high_stops`, 0x80 or above. (Each term is the usual "has a zero
// byte" test, (x - ones) & ~x & highs, on the word shifted so that the bytes sought
// become zero or wrap; it is exact on whether any such byte is there, though not on
// which one, which is why the caller goes on byte by byte from the word it stops at.)
inline std::uint64_t may_stop(std::uint64_t word, bool high_stops) {
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  std::uint64_t m = ((word - kOnes * 0x20) | (quote - kOnes) | (backslash - kOnes)) & ~word & kHighs;
  if (high_stops) m |= word & kHighs;
  return m;
}

// plain_words: the length of the leading whole words of `p[0, n)` in which may_stop finds
// nothing: a multiple of 8, at most n. The bytes from there on are to be looked at one by
// one (a stopping byte may be anywhere in the next word, or the text ends in fewer than 8).
inline std::size_t plain_words(const void* p, std::size_t n, bool high_stops) {
  const auto* bytes = static_cast<const unsigned char*>(p);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    if (may_stop(word, high_stops)) break;
  }
  return i;
}

// stops: whether `c` is a byte that may_stop looks for.
inline bool stops(unsigned char c, bool high_stops) {
  return c < 0x20 || c == '"' || c == '\\' || (high_stops && c >= 0x80);
}

// plain_prefix: the length of the leading run of `p[0, n)` that holds no byte that stops:
// whole words first, then byte by byte.
inline std::size_t plain_prefix(const void* p, std::size_t n, bool high_stops) {
  const auto* bytes = static_cast<const unsigned char*>(p);
  std::size_t i = plain_words(p, n, high_stops);
  while (i < n && !stops(bytes[i], high_stops)) ++i;
  return i;
}

}  // namespace quicdial::json_scan
