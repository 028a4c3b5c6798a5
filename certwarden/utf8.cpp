#include "utf8.hpp"

namespace certwarden {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// decodeOne: decodes the scalar at `pos`; gives false and advances over the maximal ill-formed
// subpart when there is none.
bool decodeOne(std::string_view bytes, std::size_t& pos, char32_t& scalar) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    scalar = lead;
    ++pos;
    return true;
  }
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    ++pos;
    return false;
  }
  char32_t value = lead & (0x7F >> length);
  std::size_t next = pos + 1;
  for (std::size_t k = 1; k < length; ++k, ++next) {
    const unsigned char lo = k == 1 ? low : 0x80;
    const unsigned char hi = k == 1 ? high : 0xBF;
    if (next >= bytes.size() || byte(next) < lo || byte(next) > hi) {
      pos = next;
      return false;
    }
    value = (value << 6) | (byte(next) & 0x3F);
  }
  pos = next;
  scalar = value;
  return true;
}

// appendUtf8: appends the UTF-8 bytes of scalar `c` to `bytes`.
void appendUtf8(std::string& bytes, char32_t c) {
  if (c < 0x80) {
    bytes += static_cast<char>(c);
  } else if (c < 0x800) {
    bytes += static_cast<char>(0xC0 | (c >> 6));
    bytes += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    bytes += static_cast<char>(0xE0 | (c >> 12));
    bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    bytes += static_cast<char>(0xF0 | (c >> 18));
    bytes += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
  std::size_t pos = 0;
  char32_t scalar = 0;
  while (pos < bytes.size()) {
    if (!decodeOne(bytes, pos, scalar)) {
      return false;
    }
  }
  return true;
}

char32_t decodeNext(std::string_view bytes, std::size_t& pos) {
  char32_t scalar = 0;
  return decodeOne(bytes, pos, scalar) ? scalar : kReplacement;
}

std::u32string decodeUtf8(std::string_view bytes) {
  std::u32string text;
  text.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    text += decodeNext(bytes, pos);
  }
  return text;
}

std::string encodeUtf8(std::u32string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (char32_t c : text) {
    appendUtf8(bytes, c);
  }
  return bytes;
}

std::string repairUtf8(std::string_view bytes) {
  if (isValidUtf8(bytes)) {
    return std::string(bytes);
  }
  // Scalar by scalar, so that the repaired copy is the only one.
  std::string repaired;
  repaired.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    appendUtf8(repaired, decodeNext(bytes, pos));
  }
  return repaired;
}

}  // namespace certwarden
