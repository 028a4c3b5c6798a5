// fuzz_build_request: build_request with a method, an optional "authority" and a header
// list taken from the input, over a fixed https URL. Besides memory safety it checks
// the documented contract: every failure is bad-request with one of the documented
// texts, in the documented order of precedence; a built request keeps the method, takes
// the authority given (else the URL's), and carries exactly the given header fields,
// names in lower case, grouped by name in order of first appearance, values in order.
//
// Input layout (FuzzedDataProvider): the last byte's lowest bit says whether an
// authority is given; then from the front, strings that each end at a backslash followed
// by any other byte ("\\\\" is one backslash): the method, the authority when given, then
// header name and value pairs until the input ends.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "build.hpp"
#include "target.hpp"
#include "uri.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::string_view kUrl = "https://fuzz.example:8443/a/b?c=d#frag";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_lower_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F || (b >= 'A' && b <= 'Z')) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (const auto prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const quicdial::Uri url = [] {
    auto target = quicdial::check_target(kUrl);
    check(target.ok());
    return target->uri;
  }();

  FuzzedDataProvider provider(data, size);
  const bool has_authority = provider.ConsumeBool();
  quicdial::RequestHead head;
  head.url = std::string(kUrl);
  head.method = provider.ConsumeRandomLengthString(64);
  if (has_authority) head.authority = provider.ConsumeRandomLengthString(256);
  while (provider.remaining_bytes() > 0 && head.headers.size() < 256) {
    std::string name = provider.ConsumeRandomLengthString(128);
    std::string value = provider.ConsumeRandomLengthString(512);
    head.headers.emplace_back(std::move(name), std::move(value));
  }

  const auto built = quicdial::build_request(head, url);
  // The authority's failure wins over every other.
  const bool authority_fails = head.authority && !quicdial::parse_authority(*head.authority).ok();
  if (!built) {
    const auto& error = built.error();
    check(std::string_view(error.code) == quicdial::codes::bad_request);
    if (authority_fails) {
      check(error.message.starts_with("authority: "));
    } else {
      check(starts_with_any(error.message,
                            {"request build: invalid HTTP method", "request build: invalid HTTP header name",
                             "request build: failed to parse header value", "request build: max size reached"}));
    }
    return 0;
  }
  check(!authority_fails);

  const quicdial::HttpRequest& request = *built;
  check(request.method == head.method && is_lower_token(lower(request.method)));
  check(request.scheme == "https");
  check(request.authority == head.authority.value_or(url.authority));
  check(request.path_and_query == "/a/b?c=d");

  // Expected fields: names lower-cased, grouped in order of first appearance.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  std::map<std::string, std::size_t> group_of;
  for (const auto& [name, value] : head.headers) {
    const std::string key = lower(name);
    auto [it, inserted] = group_of.try_emplace(key, groups.size());
    if (inserted) groups.emplace_back(key, std::vector<std::string>{});
    groups[it->second].second.push_back(value);
  }
  std::size_t i = 0;
  for (const auto& [name, values] : groups) {
    check(is_lower_token(name));
    for (const auto& value : values) {
      check(i < request.headers.size());
      check(request.headers[i].first == name && request.headers[i].second == value);
      for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        check(b == '\t' || (b >= 0x20 && b != 0x7F));
      }
      ++i;
    }
  }
  check(i == request.headers.size());

  // Building is a pure function of its inputs.
  const auto again = quicdial::build_request(head, url);
  check(again.ok() && *again == request);
  return 0;
}
