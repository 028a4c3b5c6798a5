#include "uri.hpp"

#include <array>
#include <cstdint>

namespace quicdial {
namespace {

constexpr const char* kEmpty = "empty string";
constexpr const char* kInvalidChar = "invalid uri character";
constexpr const char* kInvalidFormat = "invalid format";
constexpr const char* kInvalidAuthority = "invalid authority";

// max_scheme_length: the longest scheme other than http and https, in bytes.
constexpr std::size_t max_scheme_length = 64;

constexpr bool is_alnum(std::uint8_t b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
}

// authority_char: bytes an authority may hold. "%" is not among them; the authority
// scan treats it apart, since it is allowed in user information only.
constexpr bool is_authority_char(std::uint8_t b) {
  if (is_alnum(b)) return true;
  switch (b) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '-':
    case '.':
    case ':':
    case ';':
    case '=':
    case '@':
    case '[':
    case ']':
    case '_':
    case '~':
      return true;
    default:
      return false;
  }
}

constexpr bool is_scheme_char(std::uint8_t b) { return is_alnum(b) || b == '+' || b == '-' || b == '.'; }

// path_char: bytes allowed unencoded in the path. Besides the RFC's set this admits the
// quotation mark and braces, which real clients send unencoded (JSON in paths).
constexpr bool is_path_char(std::uint8_t b) {
  return b == 0x21 || (b >= 0x24 && b <= 0x3B) || b == 0x3D || (b >= 0x40 && b <= 0x5F) || (b >= 0x61 && b <= 0x7A) ||
         b == 0x7C || b == 0x7E || b == '"' || b == '{' || b == '}';
}

// query_char: bytes allowed unencoded in the query ("?" included, "#" excluded).
constexpr bool is_query_char(std::uint8_t b) {
  return b == 0x21 || (b >= 0x24 && b <= 0x3B) || b == 0x3D || (b >= 0x3F && b <= 0x7E);
}

// kClassOf: the classes above by byte, looked up once per byte of a URL rather than
// worked out by comparisons (a request's URL is scanned on every request).
// kPlainAuthorityChar: an authority byte that authority_end has nothing to note about.
enum : std::uint8_t { kAuthorityChar = 1, kSchemeChar = 2, kPathChar = 4, kQueryChar = 8, kPlainAuthorityChar = 16 };
constexpr std::array<std::uint8_t, 256> kClassOf = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    const auto c = static_cast<std::uint8_t>(b);
    t[b] = static_cast<std::uint8_t>(
        (is_authority_char(c) ? kAuthorityChar : 0) | (is_scheme_char(c) ? kSchemeChar : 0) |
        (is_path_char(c) ? kPathChar : 0) | (is_query_char(c) ? kQueryChar : 0) |
        (is_authority_char(c) && c != ':' && c != '[' && c != ']' && c != '@' ? kPlainAuthorityChar : 0));
  }
  return t;
}();
bool authority_char(std::uint8_t b) { return kClassOf[b] & kAuthorityChar; }
bool scheme_char(std::uint8_t b) { return kClassOf[b] & kSchemeChar; }
bool path_char(std::uint8_t b) { return kClassOf[b] & kPathChar; }
bool query_char(std::uint8_t b) { return kClassOf[b] & kQueryChar; }

bool iequals_prefix(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    std::size_t more = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      more = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      more = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      more = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (s.size() - i - 1 < more) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      const auto c = static_cast<std::uint8_t>(s[i + k]);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
    }
    i += more + 1;
  }
  return true;
}

// authority_end: where the authority at the start of `s` ends (at the first "/", "?"
// or "#", else at the end), after checking what it holds: at most one port colon
// outside brackets, balanced brackets, "%" only in user information, and something
// after an "@".
Result<std::size_t, std::string> authority_end(std::string_view s) {
  // max_colons: enough for a full IPv6 literal with a port.
  constexpr unsigned max_colons = 8;
  unsigned colons = 0;
  bool open_bracket = false;
  bool close_bracket = false;
  bool percent = false;
  std::size_t end = s.size();
  std::size_t at_sign = std::string_view::npos;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if (kClassOf[b] & kPlainAuthorityChar) continue;
    if (b == '/' || b == '?' || b == '#') {
      end = i;
      break;
    }
    if (b == '%') {
      percent = true;  // cleared again if an "@" shows it was user information
      continue;
    }
    if (!authority_char(b)) return Err{std::string(kInvalidChar)};
    switch (b) {
      case ':':
        if (colons >= max_colons) return Err{std::string(kInvalidAuthority)};
        ++colons;
        break;
      case '[':
        if (percent || open_bracket) return Err{std::string(kInvalidAuthority)};
        open_bracket = true;
        break;
      case ']':
        if (!open_bracket || close_bracket) return Err{std::string(kInvalidAuthority)};
        close_bracket = true;
        // The colons so far belonged to the IPv6 literal.
        colons = 0;
        percent = false;
        break;
      case '@':
        // The colons and "%" so far belonged to the user information.
        at_sign = i;
        colons = 0;
        percent = false;
        break;
      default:
        break;
    }
  }
  if (open_bracket != close_bracket) return Err{std::string(kInvalidAuthority)};
  if (colons > 1) return Err{std::string(kInvalidAuthority)};
  if (end > 0 && at_sign == end - 1) return Err{std::string(kInvalidAuthority)};
  if (percent) return Err{std::string(kInvalidAuthority)};
  return end;
}

// path_and_query: `s` (which starts after the authority) checked byte by byte, with any
// fragment cut off.
Result<std::string, std::string> path_and_query(std::string_view s) {
  std::size_t i = 0;
  bool non_ascii = false;
  std::size_t end = s.size();
  for (; i < s.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if (b == '?') break;
    if (b == '#') {
      end = i;
      break;
    }
    if (b >= 0x7F) {
      non_ascii = true;
    } else if (!path_char(b)) {
      return Err{std::string(kInvalidChar)};
    }
  }
  if (i < s.size() && s[i] == '?') {
    for (++i; i < s.size(); ++i) {
      const auto b = static_cast<std::uint8_t>(s[i]);
      if (b == '#') {
        end = i;
        break;
      }
      if (b >= 0x7F) {
        non_ascii = true;
      } else if (!query_char(b)) {
        return Err{std::string(kInvalidChar)};
      }
    }
  }
  const auto kept = s.substr(0, end);
  if (non_ascii && !valid_utf8(kept)) return Err{std::string(kInvalidChar)};
  return std::string(kept);
}

struct SchemePrefix {
  Uri::Scheme scheme = Uri::Scheme::none;
  std::size_t name_length = 0;  // bytes before "://"
};

Result<SchemePrefix, std::string> scheme_prefix(std::string_view s) {
  if (iequals_prefix(s, "http://")) return SchemePrefix{Uri::Scheme::http, 4};
  if (iequals_prefix(s, "https://")) return SchemePrefix{Uri::Scheme::https, 5};
  if (s.size() > 3) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto b = static_cast<std::uint8_t>(s[i]);
      if (b == ':') {
        if (s.size() < i + 3 || s.substr(i + 1, 2) != "//") break;
        if (i > max_scheme_length) return Err{std::string("scheme too long")};
        return SchemePrefix{Uri::Scheme::other, i};
      }
      if (!scheme_char(b)) break;
    }
  }
  return SchemePrefix{};
}

Result<Uri, std::string> parse_full(std::string_view s) {
  auto prefix = scheme_prefix(s);
  if (!prefix) return Err{std::move(prefix).error()};
  Uri uri;
  uri.scheme = prefix->scheme;
  switch (prefix->scheme) {
    case Uri::Scheme::none:
      break;
    case Uri::Scheme::http:
      uri.scheme_text = "http";
      break;
    case Uri::Scheme::https:
      uri.scheme_text = "https";
      break;
    case Uri::Scheme::other:
      uri.scheme_text = std::string(s.substr(0, prefix->name_length));
      break;
  }
  if (prefix->scheme != Uri::Scheme::none) s.remove_prefix(prefix->name_length + 3);

  auto end = authority_end(s);
  if (!end) return Err{std::move(end).error()};
  if (uri.scheme == Uri::Scheme::none) {
    // Without a scheme only an authority alone (authority-form) is a URI.
    if (*end != s.size()) return Err{std::string(kInvalidFormat)};
    uri.authority = std::string(s);
    return uri;
  }
  if (*end == 0) return Err{std::string(kInvalidFormat)};
  uri.authority = std::string(s.substr(0, *end));
  auto rest = path_and_query(s.substr(*end));
  if (!rest) return Err{std::move(rest).error()};
  uri.path_and_query = std::move(rest).value();
  return uri;
}

}  // namespace

std::string Uri::request_target() const {
  if (path_and_query.empty()) return "/";
  if (path_and_query.front() == '?') return "/" + path_and_query;
  return path_and_query;
}

std::string Uri::to_string() const {
  if (scheme == Scheme::none) return authority + path_and_query;
  return scheme_text + "://" + authority + request_target();
}

Result<std::string, std::string> parse_authority(std::string_view text) {
  if (text.empty()) return Err{std::string(kEmpty)};
  auto end = authority_end(text);
  if (!end) return Err{std::move(end).error()};
  if (*end != text.size()) return Err{std::string(kInvalidChar)};
  return std::string(text);
}

Result<Uri, std::string> parse_uri(std::string_view text) {
  if (text.size() > max_uri_length) return Err{std::string("uri too long")};
  if (text.empty()) return Err{std::string(kEmpty)};
  if (text.size() == 1 && text[0] != '/' && text[0] != '*') {
    auto authority = parse_authority(text);
    if (!authority) return Err{std::move(authority).error()};
    Uri uri;
    uri.authority = std::move(authority).value();
    return uri;
  }
  if (text == "*") {
    Uri uri;
    uri.path_and_query = "*";
    return uri;
  }
  if (text[0] == '/') {
    auto rest = path_and_query(text);
    if (!rest) return Err{std::move(rest).error()};
    Uri uri;
    uri.path_and_query = std::move(rest).value();
    return uri;
  }
  return parse_full(text);
}

Result<Uri, std::string> with_authority(const Uri& uri, std::string_view authority) {
  if (uri.scheme == Uri::Scheme::none && !uri.path_and_query.empty()) {
    return Err{std::string("scheme missing")};
  }
  Uri out = uri;
  out.authority = std::string(authority);
  return out;
}

}  // namespace quicdial
