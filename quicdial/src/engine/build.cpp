#include "build.hpp"

#include <cstdint>
#include <string_view>
#include <unordered_map>

namespace quicdial {
namespace {

// is_token_char: the bytes of an HTTP token (method, header name).
bool is_token_char(std::uint8_t b) {
  if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return true;
  switch (b) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_token_char(static_cast<std::uint8_t>(c))) return false;
  }
  return true;
}

// valid_header_value: tab, or any byte from 0x20 up other than DEL; non-ASCII bytes
// pass unchanged.
bool valid_header_value(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b != '\t' && (b < 0x20 || b == 0x7F)) return false;
  }
  return true;
}

RequestError bad_request(std::string_view prefix, std::string_view text) {
  return RequestError{codes::bad_request, std::string(prefix) + std::string(text)};
}

// HeaderMap: a multi-map from lower-case name to values that remembers the order in
// which names first appeared.
class HeaderMap {
 public:
  // append: false when a new name would exceed max_header_names.
  bool append(std::string name, std::string value) {
    const auto [it, inserted] = index_.try_emplace(name, fields_.size());
    if (inserted) {
      if (fields_.size() == max_header_names) {
        index_.erase(it);
        return false;
      }
      fields_.emplace_back(std::move(name), std::vector<std::string>{});
    }
    fields_[it->second].second.push_back(std::move(value));
    ++count_;
    return true;
  }

  std::vector<std::pair<std::string, std::string>> take_pairs() {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(count_);
    for (auto& [name, values] : fields_) {
      for (auto& value : values) out.emplace_back(name, std::move(value));
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> fields_;
  std::unordered_map<std::string, std::size_t> index_;
  std::size_t count_ = 0;
};

}  // namespace

Result<HttpRequest, RequestError> build_request(const RequestHead& head, const Uri& url) {
  // The method's failure is only reported after the authority step, which wins over it.
  const bool method_ok = is_token(head.method);

  const Uri* uri = &url;
  Uri replaced;
  if (head.authority) {
    auto authority = parse_authority(*head.authority);
    if (!authority) return Err{bad_request("authority: ", authority.error())};
    auto with = with_authority(url, authority.value());
    if (!with) return Err{bad_request("authority: ", with.error())};
    replaced = std::move(with).value();
    uri = &replaced;
  }
  if (!method_ok) return Err{bad_request("request build: ", "invalid HTTP method")};

  HeaderMap map;
  for (const auto& [name, value] : head.headers) {
    if (name.size() > 65535 || !is_token(name)) {
      return Err{bad_request("request build: ", "invalid HTTP header name")};
    }
    if (!valid_header_value(value)) {
      return Err{bad_request("request build: ", "failed to parse header value")};
    }
    std::string lower = name;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!map.append(std::move(lower), value)) {
      return Err{bad_request("request build: ", "max size reached")};
    }
  }

  HttpRequest request;
  request.method = head.method;
  request.scheme = uri->scheme_text;
  request.authority = uri->authority;
  request.path_and_query = uri->request_target();
  request.headers = map.take_pairs();
  return request;
}

}  // namespace quicdial
