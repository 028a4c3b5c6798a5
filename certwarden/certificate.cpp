#include "certificate.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "constants.hpp"
#include "utf8.hpp"

namespace certwarden {
namespace {

bool isNewline(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// isWhitespace: the tab and the space separators (Unicode category Zs).
bool isWhitespace(char32_t c) {
  return c == U'\t' || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

int base64Value(char32_t c) {
  if (c >= U'A' && c <= U'Z') {
    return static_cast<int>(c - U'A');
  }
  if (c >= U'a' && c <= U'z') {
    return static_cast<int>(c - U'a') + 26;
  }
  if (c >= U'0' && c <= U'9') {
    return static_cast<int>(c - U'0') + 52;
  }
  if (c == U'+') {
    return 62;
  }
  if (c == U'/') {
    return 63;
  }
  return -1;
}

// decodeBase64: strict standard Base64: groups of four characters, "=" padding only at the very
// end and at most two of it; anything else fails.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::u32string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    const bool last = group + 4 == text.size();
    int padding = 0;
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char32_t c = text[group + i];
      int value = base64Value(c);
      if (c == U'=' && last && i >= 2) {
        ++padding;
        value = 0;
      } else if (value < 0 || padding > 0) {
        return std::nullopt;
      }
      bits = (bits << 6) | static_cast<std::uint32_t>(value);
    }
    bytes.push_back(static_cast<std::uint8_t>(bits >> 16));
    if (padding < 2) {
      bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
    if (padding < 1) {
      bytes.push_back(static_cast<std::uint8_t>(bits));
    }
  }
  return bytes;
}

bool keepPiece(std::u32string_view piece) {
  if (piece.starts_with(U"-----")) {
    return false;
  }
  for (char32_t c : piece) {
    if (!isWhitespace(c)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<Certificate> parseCertificate(std::string_view pem) {
  const std::u32string text = decodeUtf8(pem);
  std::u32string joined;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || isNewline(text[i])) {
      std::u32string_view piece(text.data() + start, i - start);
      if (keepPiece(piece)) {
        joined += piece;
      }
      start = i + 1;
    }
  }
  std::optional<std::vector<std::uint8_t>> der = decodeBase64(joined);
  if (!der) {
    return std::nullopt;
  }
  return platform::security::certificateFromDer(*der);
}

std::optional<Certificate> parseProxyCaCertificate(std::string_view pem) {
  std::optional<Certificate> certificate = parseCertificate(pem);
  if (!certificate) {
    return std::nullopt;
  }
  std::optional<std::string> summary = platform::security::subjectSummary(*certificate);
  if (!summary || *summary != HelperConstants::requiredCommonName) {
    return std::nullopt;
  }
  return certificate;
}

}  // namespace certwarden
