// pem.cpp: PEM sections and strict Base64.
#include "pem.hpp"

#include <array>
#include <cstdint>

namespace quicdial {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// kBase64Value: the 6-bit value of each alphabet byte, -1 for every other byte.
constexpr std::array<std::int8_t, 256> make_base64_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kBase64Value = make_base64_table();

std::string describe_byte(unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  if (c >= 0x21 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  return std::string("0x") + hex[c >> 4] + hex[c & 15];
}

}  // namespace

Result<std::string, std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return Err{"length " + std::to_string(text.size()) + " is not a multiple of 4"};
  }
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_len = text.size() - padding;

  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int v = kBase64Value[c];
    if (v < 0) return Err{"invalid byte " + describe_byte(c) + " at offset " + std::to_string(i)};
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // With padding, the last quantum carries 2 (one '=') or 4 (two '=') unused bits that
  // a canonical encoder leaves zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return Err{"non-zero unused bits before offset " + std::to_string(data_len)};
  }
  return out;
}

std::optional<std::string_view> PemReader::next_line() {
  if (pos_ >= text_.size()) return std::nullopt;
  const auto nl = text_.find('\n', pos_);
  const auto end = nl == std::string_view::npos ? text_.size() : nl;
  auto line = text_.substr(pos_, end - pos_);
  pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
  return line;
}

Result<std::optional<PemSection>, std::string> PemReader::next() {
  // Find the begin line; anything before it is commentary.
  std::string label;
  for (;;) {
    const auto raw = next_line();
    if (!raw) return std::optional<PemSection>{};
    const auto line = trim(*raw);
    if (!line.starts_with(kBegin)) continue;
    const auto rest = line.substr(kBegin.size());
    const auto close = rest.find(kDashes);
    if (close == std::string_view::npos || close == 0) {
      return Err{"malformed begin line \"" + std::string(line) + "\""};
    }
    label.assign(rest.substr(0, close));
    break;
  }

  const std::string end_line = std::string(kEnd) + label + std::string(kDashes);
  std::string body;
  for (;;) {
    const auto raw = next_line();
    if (!raw) return Err{"no end line for section \"" + label + "\""};
    const auto line = trim(*raw);
    if (line.starts_with(end_line)) break;
    if (line.starts_with(kBegin)) return Err{"no end line for section \"" + label + "\""};
    if (line.starts_with(kEnd)) {
      return Err{"end line \"" + std::string(line) + "\" does not close section \"" + label + "\""};
    }
    body.append(line);
  }

  auto der = decode_base64(body);
  if (!der) return Err{"invalid Base64 in section \"" + label + "\": " + der.error()};
  return std::optional<PemSection>{PemSection{std::move(label), std::move(der).value()}};
}

}  // namespace quicdial
