// json_writer.hpp: the one compact JSON writer behind every payload quicdial emits
// (HELLO, REQUEST_ERROR, RESPONSE_HEAD, RESPONSE_TRAILERS).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quicdial {

// JsonWriter: appends compact JSON (no whitespace, no line break) to a caller-owned
// string. Commas between elements and members are inserted automatically; the caller is
// responsible for a well-formed sequence of calls (a key before every member value,
// balanced begin/end). Writing into memory cannot fail.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& begin_object() {
    separate();
    out_.push_back('{');
    need_comma_ = false;
    return *this;
  }
  JsonWriter& end_object() {
    out_.push_back('}');
    need_comma_ = true;
    return *this;
  }
  JsonWriter& begin_array() {
    separate();
    out_.push_back('[');
    need_comma_ = false;
    return *this;
  }
  JsonWriter& end_array() {
    out_.push_back(']');
    need_comma_ = true;
    return *this;
  }
  // key: the name of the next object member, escaped like any string.
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view text);
  // string_pair: a two-element array of strings, as begin_array, string, string and
  // end_array would write it (a header field's name and value).
  JsonWriter& string_pair(std::string_view first, std::string_view second);
  JsonWriter& uint64(std::uint64_t value);
  // float64: shortest text that reads back as the same double, always with a fraction
  // or an exponent (12 -> 12.0, 1e21 -> 1e21); NaN and infinities become null.
  JsonWriter& float64(double value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();

 private:
  void separate() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = true;
  }

  std::string& out_;
  // need_comma_: the next element or member of the open container follows another one.
  bool need_comma_ = false;
};

// append_json_string: `text` as a quoted JSON string. Only the quotation mark, the
// reverse solidus and U+0000..U+001F are escaped (\b \t \n \f \r, else \u00xx with
// lower-case hex); every other byte, "/" and U+007F and non-ASCII included, is copied.
void append_json_string(std::string& out, std::string_view text);

// append_json_double: the number text that JsonWriter::float64 writes.
void append_json_double(std::string& out, double value);

}  // namespace quicdial
