// json_reader.hpp: a strict, single-pass JSON reader over one payload, for parsers that
// map JSON straight onto records without building a document.
//
// Why not nlohmann's SAX parser: its events carry no input position, so the type, field
// and length errors that the record parser detects could not say where parsing stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quicdial {

// JsonNumber: one number token. `text` is the token as written.
struct JsonNumber {
  enum class Kind {
    unsigned_int,  // no sign, fraction or exponent, and within u64; `value` holds it
    negative_int,  // a minus sign, no fraction or exponent
    other,         // a fraction, an exponent, or an integer beyond u64
  };
  Kind kind = Kind::other;
  std::uint64_t value = 0;
  std::string_view text;
};

// JsonReader: reads tokens in order and records the first error together with the byte
// offset at which reading stopped. Every reading operation returns false once an error
// is recorded; the caller then stops and takes error_text(). Errors that concern the
// next, unread byte (an unexpected character, the end of input) are placed after that
// byte; errors about what was read are placed after the last byte read.
class JsonReader {
 public:
  // end_of_input: what peek() returns when no byte is left.
  static constexpr int end_of_input = -1;

  // Step: the outcome of looking for the next element or member of a container.
  enum class Step { item, end, failed };

  explicit JsonReader(std::span<const std::uint8_t> text) : in_(text) {}

  // peek: skips whitespace (space, tab, line feed, carriage return) and returns the next
  // byte without consuming it, or end_of_input.
  int peek();
  // bump: consumes the byte that peek() returned.
  void bump() { ++pos_; }

  // string: at '"': reads the string, decoding escapes (\u surrogate pairs included)
  // into `out`. Raw bytes must be valid UTF-8 without control bytes. With `out` null the
  // string is only checked as JSON: a \u escape of a lone surrogate is then accepted.
  bool string(std::string* out);
  // literal: at the first byte of `word` ("null", "true", "false"): consumes it.
  bool literal(std::string_view word);
  // number: at '-' or a digit: reads one number token.
  bool number(JsonNumber& out);
  // skip_value: reads one well-formed value of any kind and nesting depth, without
  // recursion, and throws it away.
  bool skip_value();

  // next_member: in an object after '{' (or after a member's value): consumes a
  // separating ',' and stops at the next key's '"' (item), or at '}' without consuming
  // it (end). `first` tells whether no member was seen yet and is cleared on item.
  Step next_member(bool& first);
  // colon: consumes the ':' after a key.
  bool colon();
  // next_element: as next_member, for arrays: stops at the next value or at ']'.
  Step next_element(bool& first);
  // end_array: after the last element a fixed-length array may hold: consumes ']';
  // anything else there is "trailing characters" (or "trailing comma").
  bool end_array();
  // close: consumes the '}' or ']' that next_member/next_element stopped at.
  void close() { ++pos_; }

  // invalid_type: reads the value at the current position just far enough to describe
  // it and records "invalid type: <value>, expected <expected>" with fail_data (or the
  // syntax error met on the way).
  bool invalid_type(std::string_view expected);
  // fail: records `message` after the bytes read so far.
  bool fail(std::string message);
  // fail_data: as fail, for a value that is well-formed JSON but not what the record
  // expects there; the message is prefixed with the context, if any.
  bool fail_data(std::string message);
  // set_field: the field whose value is being read: fail_data and invalid_type then put
  // "field `<name>`: " before their message; empty for none. `name` must outlive its use
  // (the record's static key names); the prefix is only built for an error.
  void set_field(std::string_view name) { field_ = name; }
  // fail_next: records `message` after the next byte (for errors about that byte).
  bool fail_next(std::string message);

  bool failed() const { return failed_; }
  // error_text: the first error's text followed by " at line L column C" (L from 1; C
  // the number of bytes from the start of that line to where reading stopped).
  std::string error_text() const;

 private:
  int next_byte() const { return pos_ < in_.size() ? in_[pos_] : end_of_input; }
  bool escape(std::string* out);
  bool hex4(std::uint32_t& value);
  bool utf8_sequence(std::string* out);
  bool value_start();

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  bool failed_ = false;
  std::string message_;
  std::size_t error_at_ = 0;
  std::string_view field_;
};

// describe_number: a number as type errors name it: "integer `-1`", or for a fraction,
// an exponent or an integer beyond u64 "floating point `1000.0`" (shortest double text).
std::string describe_number(const JsonNumber& number);

// debug_quote: `text` in double quotes with quotation marks, reverse solidi and control
// characters escaped, for naming a string value inside an error text.
std::string debug_quote(std::string_view text);

}  // namespace quicdial
