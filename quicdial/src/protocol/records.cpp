#include "records.hpp"

#include <array>
#include <string_view>

#include "json_reader.hpp"
#include "json_writer.hpp"

namespace quicdial {
namespace {

// member_count: the number of members of the aggregate T: the most initialisers that a
// braced initialisation of T accepts. AnyMember is only ever looked at, never converted
// (its body keeps clang from warning about an undefined internal function).
struct AnyMember {
  template <class T>
  operator T() const {
    return T{};
  }
};
template <class T, class... Given>
constexpr std::size_t member_count() {
  if constexpr (requires { T{Given{}..., AnyMember{}}; }) {
    return member_count<T, Given..., AnyMember>();
  } else {
    return sizeof...(Given);
  }
}

constexpr std::string_view cert_length = "struct ClientCert with 2 elements";

std::string backticked(std::string_view what, std::string_view name) {
  return std::string(what) + " `" + std::string(name) + "`";
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

// HeadParser: one parse of one payload. Each rule returns false once the reader holds
// the error; the RequestHead is then dropped. The rules are public for the field table
// (head_fields, below the class), which names them.
class HeadParser {
 public:
  explicit HeadParser(std::span<const std::uint8_t> payload) : r_(payload) {}

  Result<RequestHead, std::string> run() {
    if (!document()) return Err{r_.error_text()};
    return std::move(head_);
  }

  // read: `rule` into the head's `member`; what a field table entry calls.
  template <auto member, auto rule>
  bool read() {
    return (this->*rule)(head_.*member);
  }

  // null: consumes a null and returns true when one comes next; `ok` tells whether the
  // literal was well formed.
  bool null(bool& ok) {
    ok = true;
    if (r_.peek() != 'n') return false;
    ok = r_.literal("null");
    return true;
  }

  bool text(std::string& out) {
    if (r_.peek() != '"') return r_.invalid_type("a string");
    return r_.string(&out);
  }

  bool optional_text(std::optional<std::string>& out) {
    bool ok = true;
    if (null(ok)) return ok;
    std::string value;
    if (!text(value)) return false;
    out = std::move(value);
    return true;
  }

  bool u64(std::uint64_t& out) {
    const int c = r_.peek();
    if (c != '-' && (c < '0' || c > '9')) return r_.invalid_type("u64");
    JsonNumber n;
    if (!r_.number(n)) return false;
    switch (n.kind) {
      case JsonNumber::Kind::unsigned_int:
        out = n.value;
        return true;
      case JsonNumber::Kind::negative_int:
        return r_.fail_data("invalid value: " + describe_number(n) + ", expected u64");
      case JsonNumber::Kind::other:
        break;
    }
    return r_.fail_data("invalid type: " + describe_number(n) + ", expected u64");
  }

  bool optional_u64(std::optional<std::uint64_t>& out) {
    bool ok = true;
    if (null(ok)) return ok;
    std::uint64_t value = 0;
    if (!u64(value)) return false;
    out = value;
    return true;
  }

  bool boolean(bool& out) {
    const int c = r_.peek();
    if (c == 't') {
      out = true;
      return r_.literal("true");
    }
    if (c == 'f') {
      out = false;
      return r_.literal("false");
    }
    return r_.invalid_type("a boolean");
  }

  bool header_list(std::vector<std::pair<std::string, std::string>>& out) {
    if (r_.peek() != '[') return r_.invalid_type("a sequence");
    r_.bump();
    bool first = true;
    while (true) {
      const auto step = r_.next_element(first);
      if (step == JsonReader::Step::failed) return false;
      if (step == JsonReader::Step::end) break;
      auto& pair = out.emplace_back();
      if (!header_pair(pair)) return false;
    }
    r_.close();
    return true;
  }

  bool header_pair(std::pair<std::string, std::string>& out) {
    constexpr std::string_view pair_shape = "a tuple of size 2";
    if (r_.peek() != '[') return r_.invalid_type(pair_shape);
    r_.bump();
    bool first = true;
    for (std::size_t index = 0; index < 2; ++index) {
      const auto step = r_.next_element(first);
      if (step == JsonReader::Step::failed) return false;
      if (step == JsonReader::Step::end) {
        r_.close();
        return r_.fail_data(invalid_length(index, pair_shape));
      }
      if (!text(index == 0 ? out.first : out.second)) return false;
    }
    return r_.end_array();
  }

  bool text_list(std::optional<std::vector<std::string>>& out) {
    bool ok = true;
    if (null(ok)) return ok;
    if (r_.peek() != '[') return r_.invalid_type("a sequence");
    r_.bump();
    std::vector<std::string> values;
    bool first = true;
    while (true) {
      const auto step = r_.next_element(first);
      if (step == JsonReader::Step::failed) return false;
      if (step == JsonReader::Step::end) break;
      if (!text(values.emplace_back())) return false;
    }
    r_.close();
    out = std::move(values);
    return true;
  }

  bool client_cert(std::optional<ClientCert>& out) {
    bool ok = true;
    if (null(ok)) return ok;
    ClientCert cert;
    const int c = r_.peek();
    if (c == '{') {
      if (!cert_object(cert)) return false;
    } else if (c == '[') {
      if (!cert_array(cert)) return false;
    } else {
      return r_.invalid_type("struct ClientCert");
    }
    out = std::move(cert);
    return true;
  }

  bool cert_object(ClientCert& cert) {
    static constexpr std::array<std::string_view, 2> keys = {"certPem", "keyPem"};
    std::array<bool, 2> seen{};
    // Inside the clientCert field: its errors carry the field's name.
    const auto fail = [this](std::string text) { return r_.fail_data(std::move(text)); };
    const auto value = [&](std::size_t index) { return text(index == 0 ? cert.cert_pem : cert.key_pem); };
    if (!members(keys, seen, value, fail)) return false;
    for (std::size_t index = 0; index < keys.size(); ++index) {
      if (!seen[index]) return fail(backticked("missing field", keys[index]));
    }
    return true;
  }

  bool cert_array(ClientCert& cert) {
    r_.bump();
    bool first = true;
    for (std::size_t index = 0; index < 2; ++index) {
      const auto step = r_.next_element(first);
      if (step == JsonReader::Step::failed) return false;
      if (step == JsonReader::Step::end) {
        r_.close();
        return r_.fail_data(invalid_length(index, cert_length));
      }
      if (!text(index == 0 ? cert.cert_pem : cert.key_pem)) return false;
    }
    return r_.end_array();
  }

 private:
  bool document();
  bool head_object();
  bool head_array();
  // field: the value of field `index`; its type, value and length errors name the field,
  // since their text alone (such as "expected a string") would not say which one failed.
  bool field(std::size_t index);

  // members: reads the members of the object whose "{" is next: each of `keys` at most
  // once, its value through `value(index)`; other keys are skipped, and may repeat. A
  // repeated key fails through `fail` with "duplicate field `<key>`". `seen` tells which
  // keys came.
  template <std::size_t N, class Value, class Fail>
  bool members(const std::array<std::string_view, N>& keys, std::array<bool, N>& seen, Value&& value, Fail&& fail) {
    r_.bump();
    bool first = true;
    while (true) {
      const auto step = r_.next_member(first);
      if (step == JsonReader::Step::failed) return false;
      if (step == JsonReader::Step::end) break;
      key_.clear();
      if (!r_.string(&key_)) return false;
      std::size_t index = 0;
      while (index < keys.size() && keys[index] != key_) ++index;
      if (index == keys.size()) {
        if (!r_.colon() || !r_.skip_value()) return false;
        continue;
      }
      if (seen[index]) return fail(backticked("duplicate field", keys[index]));
      seen[index] = true;
      if (!r_.colon() || !value(index)) return false;
    }
    r_.close();
    return true;
  }

  JsonReader r_;
  RequestHead head_;
  std::string key_;  // the member key being compared, reused across members
};

// HeadField: one RequestHead field as the JSON gives it: its key, whether it is required
// (it has no absent value: missing from the object form, or not reached by the array
// form, it fails the parse), and how its value is read.
struct HeadField {
  std::string_view key;
  bool required;
  bool (HeadParser::*read)();
};

// head_fields: every RequestHead field, in field order, which is also the array form's
// order. Missing required fields are reported in this order.
constexpr auto head_fields = std::to_array<HeadField>({
    {"url", true, &HeadParser::read<&RequestHead::url, &HeadParser::text>},
    {"method", true, &HeadParser::read<&RequestHead::method, &HeadParser::text>},
    {"authority", false, &HeadParser::read<&RequestHead::authority, &HeadParser::optional_text>},
    {"headers", true, &HeadParser::read<&RequestHead::headers, &HeadParser::header_list>},
    {"bodyBytes", true, &HeadParser::read<&RequestHead::body_bytes, &HeadParser::u64>},
    {"insecure", false, &HeadParser::read<&RequestHead::insecure, &HeadParser::boolean>},
    {"clientCert", false, &HeadParser::read<&RequestHead::client_cert, &HeadParser::client_cert>},
    {"connectAddress", false, &HeadParser::read<&RequestHead::connect_address, &HeadParser::optional_text>},
    {"cipherSuites", false, &HeadParser::read<&RequestHead::cipher_suites, &HeadParser::text_list>},
    {"idleTimeoutMs", false, &HeadParser::read<&RequestHead::idle_timeout_ms, &HeadParser::optional_u64>},
    {"captureNetwork", false, &HeadParser::read<&RequestHead::capture_network, &HeadParser::boolean>},
});
static_assert(head_fields.size() == member_count<RequestHead>(), "every RequestHead member needs its entry");

// head_keys: the keys of head_fields, for the object form's member loop.
constexpr auto head_keys = [] {
  std::array<std::string_view, head_fields.size()> keys{};
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = head_fields[i].key;
  return keys;
}();

// head_length: the expectation of an array form that ends before a required field.
std::string head_length() { return "struct RequestHead with " + std::to_string(head_fields.size()) + " elements"; }

bool HeadParser::document() {
  const int c = r_.peek();
  bool ok = false;
  if (c == JsonReader::end_of_input) {
    ok = r_.fail_next("EOF while parsing a value");
  } else if (c == '{') {
    ok = head_object();
  } else if (c == '[') {
    ok = head_array();
  } else {
    ok = r_.invalid_type("struct RequestHead");
  }
  if (!ok) return false;
  if (r_.peek() != JsonReader::end_of_input) return r_.fail_next("trailing characters");
  return true;
}

bool HeadParser::head_object() {
  std::array<bool, head_fields.size()> seen{};
  const auto fail = [this](std::string text) { return r_.fail(std::move(text)); };
  if (!members(
          head_keys, seen, [this](std::size_t index) { return field(index); }, fail))
    return false;
  for (std::size_t index = 0; index < head_fields.size(); ++index) {
    if (head_fields[index].required && !seen[index]) return fail(backticked("missing field", head_fields[index].key));
  }
  return true;
}

bool HeadParser::head_array() {
  r_.bump();
  bool first = true;
  bool ended = false;
  for (std::size_t index = 0; index < head_fields.size(); ++index) {
    if (!ended) {
      const auto step = r_.next_element(first);
      if (step == JsonReader::Step::failed) return false;
      if (step == JsonReader::Step::end) {
        ended = true;
        r_.close();
      }
    }
    if (ended) {
      // Fields past the end take their absent value; the required ones cannot.
      if (head_fields[index].required) return r_.fail(invalid_length(index, head_length()));
      continue;
    }
    if (!field(index)) return false;
  }
  return ended || r_.end_array();
}

bool HeadParser::field(std::size_t index) {
  r_.set_field(head_fields[index].key);
  const bool ok = (this->*head_fields[index].read)();
  r_.set_field({});
  return ok;
}

}  // namespace

Result<RequestHead, std::string> parse_request_head(std::span<const std::uint8_t> payload) {
  return HeadParser(payload).run();
}

std::string serialize_error(const RequestError& error) {
  std::string out;
  JsonWriter(out).begin_object().key("code").string(error.code).key("message").string(error.message).end_object();
  return out;
}

std::string write_hello(const Hello& hello) {
  std::string out;
  JsonWriter(out).begin_object().key("protocol").uint64(hello.protocol).key("helper").string(hello.helper).end_object();
  return out;
}

}  // namespace quicdial
