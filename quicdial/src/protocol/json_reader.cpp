#include "json_reader.hpp"

#include <vector>

#include "double_text.hpp"
#include "json_scan.hpp"
#include "json_writer.hpp"

namespace quicdial {
namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// float_text: a non-integer number as the shortest text of its double, the way it is
// named in type errors (1e3 -> 1000.0); the token itself when it is out of range.
std::string float_text(std::string_view token) {
  const DoubleParse parsed = parse_double(token);
  if (parsed.ec != std::errc()) return std::string(token);
  std::string out;
  append_json_double(out, parsed.value);
  return out;
}

}  // namespace

std::string describe_number(const JsonNumber& number) {
  if (number.kind == JsonNumber::Kind::other) return "floating point `" + float_text(number.text) + "`";
  return "integer `" + std::string(number.text) + "`";
}

std::string debug_quote(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

int JsonReader::peek() {
  while (pos_ < in_.size()) {
    const auto c = in_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
    ++pos_;
  }
  return end_of_input;
}

bool JsonReader::fail(std::string message) {
  if (!failed_) {
    failed_ = true;
    message_ = std::move(message);
    error_at_ = pos_;
  }
  return false;
}

bool JsonReader::fail_data(std::string message) {
  if (field_.empty()) return fail(std::move(message));
  return fail("field `" + std::string(field_) + "`: " + message);
}

bool JsonReader::fail_next(std::string message) {
  if (!failed_) {
    failed_ = true;
    message_ = std::move(message);
    error_at_ = pos_ < in_.size() ? pos_ + 1 : in_.size();
  }
  return false;
}

std::string JsonReader::error_text() const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < error_at_; ++i) {
    if (in_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return message_ + " at line " + std::to_string(line) + " column " + std::to_string(error_at_ - line_start);
}

bool JsonReader::literal(std::string_view word) {
  for (const char expected : word) {
    const int c = next_byte();
    if (c == end_of_input) return fail("EOF while parsing a value");
    ++pos_;
    if (c != static_cast<unsigned char>(expected)) return fail("expected ident");
  }
  return true;
}

bool JsonReader::number(JsonNumber& out) {
  const std::size_t start = pos_;
  const bool negative = next_byte() == '-';
  if (negative) ++pos_;
  // Integer part: one 0, or a non-zero digit followed by digits.
  int c = next_byte();
  if (c == end_of_input) return fail("EOF while parsing a value");
  if (!is_digit(c)) return fail_next("invalid number");
  std::uint64_t value = 0;
  bool overflow = false;
  if (c == '0') {
    ++pos_;
    if (is_digit(next_byte())) return fail_next("invalid number");
  } else {
    while (is_digit(c = next_byte())) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (value > (UINT64_MAX - digit) / 10) overflow = true;
      value = value * 10 + digit;
      ++pos_;
    }
  }
  bool integral = true;
  if (next_byte() == '.') {
    integral = false;
    ++pos_;
    c = next_byte();
    if (c == end_of_input) return fail("EOF while parsing a value");
    if (!is_digit(c)) return fail_next("invalid number");
    while (is_digit(next_byte())) ++pos_;
  }
  if (next_byte() == 'e' || next_byte() == 'E') {
    integral = false;
    ++pos_;
    if (next_byte() == '+' || next_byte() == '-') ++pos_;
    c = next_byte();
    if (c == end_of_input) return fail("EOF while parsing a value");
    if (!is_digit(c)) return fail_next("invalid number");
    while (is_digit(next_byte())) ++pos_;
  }
  out.text = std::string_view(reinterpret_cast<const char*>(in_.data()) + start, pos_ - start);
  out.value = 0;
  if (integral && negative) {
    out.kind = JsonNumber::Kind::negative_int;
  } else if (integral && !overflow) {
    out.kind = JsonNumber::Kind::unsigned_int;
    out.value = value;
  } else {
    out.kind = JsonNumber::Kind::other;
  }
  return true;
}

bool JsonReader::hex4(std::uint32_t& value) {
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const int c = next_byte();
    if (c == end_of_input) return fail("EOF while parsing a string");
    ++pos_;
    const int h = hex_value(c);
    if (h < 0) return fail("invalid escape");
    value = value * 16 + static_cast<std::uint32_t>(h);
  }
  return true;
}

bool JsonReader::escape(std::string* out) {
  // pos_ is past the reverse solidus.
  const int c = next_byte();
  if (c == end_of_input) return fail("EOF while parsing a string");
  ++pos_;
  char decoded = 0;
  switch (c) {
    case '"':
      decoded = '"';
      break;
    case '\\':
      decoded = '\\';
      break;
    case '/':
      decoded = '/';
      break;
    case 'b':
      decoded = '\b';
      break;
    case 'f':
      decoded = '\f';
      break;
    case 'n':
      decoded = '\n';
      break;
    case 'r':
      decoded = '\r';
      break;
    case 't':
      decoded = '\t';
      break;
    case 'u': {
      std::uint32_t cp = 0;
      if (!hex4(cp)) return false;
      // A value that is thrown away needs only be well-formed JSON, which a lone
      // surrogate escape is; only decoded text must be valid Unicode.
      if (!out) return true;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (next_byte() == end_of_input) return fail("EOF while parsing a string");
        if (next_byte() != '\\') return fail_next("unexpected end of hex escape");
        ++pos_;
        if (next_byte() == end_of_input) return fail("EOF while parsing a string");
        if (next_byte() != 'u') return fail_next("unexpected end of hex escape");
        ++pos_;
        std::uint32_t low = 0;
        if (!hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      if (out) append_utf8(*out, cp);
      return true;
    }
    default:
      return fail("invalid escape");
  }
  if (out) out->push_back(decoded);
  return true;
}

bool JsonReader::utf8_sequence(std::string* out) {
  // pos_ is at a byte of 0x80 or above. Accepts exactly the well-formed sequences:
  // no overlong forms, no surrogates, nothing above U+10FFFF.
  const std::size_t start = pos_;
  const auto lead = in_[pos_];
  std::size_t more = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    more = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    more = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    more = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return fail_next("invalid unicode code point");
  }
  ++pos_;
  for (std::size_t i = 0; i < more; ++i) {
    const int c = next_byte();
    if (c == end_of_input) return fail("EOF while parsing a string");
    if (c < (i == 0 ? lo : 0x80) || c > (i == 0 ? hi : 0xBF)) return fail_next("invalid unicode code point");
    ++pos_;
  }
  if (out) out->append(reinterpret_cast<const char*>(in_.data()) + start, pos_ - start);
  return true;
}

bool JsonReader::string(std::string* out) {
  ++pos_;  // the opening quotation mark
  while (true) {
    // Copy the run of plain ASCII bytes in one piece.
    const std::size_t run = pos_;
    pos_ += json_scan::plain_prefix(in_.data() + pos_, in_.size() - pos_, true);
    if (out) out->append(reinterpret_cast<const char*>(in_.data()) + run, pos_ - run);
    const int c = next_byte();
    if (c == end_of_input) return fail("EOF while parsing a string");
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c == '\\') {
      ++pos_;
      if (!escape(out)) return false;
    } else if (c < 0x20) {
      return fail_next("control character (\\u0000-\\u001F) found while parsing a string");
    } else if (!utf8_sequence(out)) {
      return false;
    }
  }
}

JsonReader::Step JsonReader::next_member(bool& first) {
  int c = peek();
  if (c == '}') return Step::end;
  if (c == end_of_input) {
    fail_next("EOF while parsing an object");
    return Step::failed;
  }
  if (!first) {
    if (c != ',') {
      fail_next("expected `,` or `}`");
      return Step::failed;
    }
    ++pos_;
    c = peek();
    if (c == '}') {
      fail_next("trailing comma");
      return Step::failed;
    }
    if (c == end_of_input) {
      fail_next("EOF while parsing a value");
      return Step::failed;
    }
  }
  if (c != '"') {
    fail_next("key must be a string");
    return Step::failed;
  }
  first = false;
  return Step::item;
}

bool JsonReader::colon() {
  const int c = peek();
  if (c == ':') {
    ++pos_;
    return true;
  }
  if (c == end_of_input) return fail_next("EOF while parsing an object");
  return fail_next("expected `:`");
}

JsonReader::Step JsonReader::next_element(bool& first) {
  int c = peek();
  if (c == ']') return Step::end;
  if (c == end_of_input) {
    fail_next("EOF while parsing a list");
    return Step::failed;
  }
  if (!first) {
    if (c != ',') {
      fail_next("expected `,` or `]`");
      return Step::failed;
    }
    ++pos_;
    c = peek();
    if (c == ']') {
      fail_next("trailing comma");
      return Step::failed;
    }
    if (c == end_of_input) {
      fail_next("EOF while parsing a value");
      return Step::failed;
    }
  }
  first = false;
  return Step::item;
}

bool JsonReader::end_array() {
  const int c = peek();
  if (c == ']') {
    ++pos_;
    return true;
  }
  if (c == end_of_input) return fail_next("EOF while parsing a list");
  if (c == ',') {
    ++pos_;
    if (peek() == ']') return fail_next("trailing comma");
  }
  return fail_next("trailing characters");
}

bool JsonReader::invalid_type(std::string_view expected) {
  std::string what;
  const int c = peek();
  switch (c) {
    case end_of_input:
      return fail_next("EOF while parsing a value");
    case 'n':
      if (!literal("null")) return false;
      what = "null";
      break;
    case 't':
      if (!literal("true")) return false;
      what = "boolean `true`";
      break;
    case 'f':
      if (!literal("false")) return false;
      what = "boolean `false`";
      break;
    case '"': {
      std::string text;
      if (!string(&text)) return false;
      what = "string " + debug_quote(text);
      break;
    }
    case '[':
      what = "sequence";
      break;
    case '{':
      what = "map";
      break;
    default: {
      if (c != '-' && !is_digit(c)) return fail_next("expected value");
      JsonNumber n;
      if (!number(n)) return false;
      what = describe_number(n);
    }
  }
  return fail_data("invalid type: " + what + ", expected " + std::string(expected));
}

bool JsonReader::value_start() {
  // Reads a scalar whole, or consumes the opening byte of a container.
  const int c = peek();
  switch (c) {
    case end_of_input:
      return fail_next("EOF while parsing a value");
    case '"':
      return string(nullptr);
    case 'n':
      return literal("null");
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case '[':
    case '{':
      ++pos_;
      return true;
    default: {
      if (c != '-' && !is_digit(c)) return fail_next("expected value");
      JsonNumber n;
      return number(n);
    }
  }
}

bool JsonReader::skip_value() {
  // open: the closing byte of every container entered and not yet left, innermost last;
  // kept on the heap so that nesting depth is bounded by the payload alone.
  std::vector<char> open;
  while (true) {
    const int c = peek();
    if (!value_start()) return false;
    if (c == '[' || c == '{') {
      open.push_back(c == '[' ? ']' : '}');
      bool first = true;
      const Step step = c == '[' ? next_element(first) : next_member(first);
      if (step == Step::failed) return false;
      if (step == Step::end) {
        close();
        open.pop_back();
      } else {
        if (c == '{' && (!string(nullptr) || !colon())) return false;
        continue;  // read the first element or member value
      }
    }
    // A value has ended: leave every container that ends here, then go on with the next
    // element or member of the innermost one still open.
    while (!open.empty()) {
      bool first = false;
      const Step step = open.back() == ']' ? next_element(first) : next_member(first);
      if (step == Step::failed) return false;
      if (step == Step::item) {
        if (open.back() == '}' && (!string(nullptr) || !colon())) return false;
        break;
      }
      close();
      open.pop_back();
    }
    if (open.empty()) return true;
  }
}

}  // namespace quicdial
