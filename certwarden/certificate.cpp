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

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

// decodeBase64: strict standard Base64: groups of four characters, "=" padding only at the very
// end and at most two of it; anything else fails. `text` is UTF-8: every byte of a character
// outside ASCII is 0x80 or above and fails as that character would.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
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
      const char c = text[group + i];
      int value = base64Value(c);
      if (c == '=' && last && i >= 2) {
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

// joinedPieces: the kept pieces of `pem`, joined, as UTF-8. The text is scanned a scalar at a
// time in place (decodeNext), so the cost is one copy of the kept bytes, never a copy of the
// whole text as scalars. A piece's scalars and its bytes begin alike with "-----" (ASCII bytes
// never occur inside a multi-byte sequence).
std::string joinedPieces(std::string_view pem) {
  std::string joined;
  joined.reserve(pem.size());  // one allocation; only the bytes written are touched
  std::size_t start = 0;       // byte offset of the current piece
  bool content = false;        // whether the current piece holds a non-whitespace character
  const auto endPiece = [&](std::size_t end) {
    const std::string_view piece = pem.substr(start, end - start);
    if (content && !piece.starts_with("-----")) {
      joined += piece;
    }
  };
  std::size_t pos = 0;
  while (pos < pem.size()) {
    const std::size_t at = pos;
    const char32_t c = decodeNext(pem, pos);
    if (isNewline(c)) {
      endPiece(at);
      start = pos;
      content = false;
    } else if (!isWhitespace(c)) {
      content = true;
    }
  }
  endPiece(pem.size());
  return joined;
}

}  // namespace

std::optional<Certificate> parseCertificate(std::string_view pem) {
  const std::string joined = joinedPieces(pem);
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
