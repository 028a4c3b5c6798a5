// fuzz_uri: the URI and authority parsers and the target checks on arbitrary text.
// Besides memory safety it checks that a parsed URI prints as text that parses back to
// the same print, and that an accepted authority is accepted inside an https URL.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "target.hpp"
#include "uri.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto uri = quicdial::parse_uri(text)) {
    const std::string printed = uri->to_string();
    if (printed.size() <= quicdial::max_uri_length) {
      auto again = quicdial::parse_uri(printed);
      check(again.ok());
      check(again->to_string() == printed);
    }
  }

  if (auto authority = quicdial::parse_authority(text)) {
    check(*authority == text);
    auto target = quicdial::check_target("https://" + std::string(text) + "/");
    if (size + 9 <= quicdial::max_uri_length) {
      check(target.ok());
      check(target->uri.authority == text);
      check(target->host == quicdial::authority_host(text));
    }
  }

  auto target = quicdial::check_target(text);
  if (target) check(target->uri.scheme == quicdial::Uri::Scheme::https && !target->uri.authority.empty());
  return 0;
}
