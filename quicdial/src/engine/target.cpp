#include "target.hpp"

namespace quicdial {

std::string authority_host(std::string_view authority) {
  const auto at = authority.rfind('@');
  std::string_view part = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!part.empty() && part.front() == '[') {
    const auto close = part.find(']');
    return std::string(close == std::string_view::npos ? part : part.substr(0, close + 1));
  }
  return std::string(part.substr(0, part.find(':')));
}

std::uint16_t authority_port(std::string_view authority) {
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return default_https_port;
  std::string_view text = authority.substr(colon + 1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return default_https_port;
  std::uint32_t port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return default_https_port;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return default_https_port;
  }
  return static_cast<std::uint16_t>(port);
}

Result<Target, RequestError> check_target(std::string_view url) {
  auto uri = parse_uri(url);
  if (!uri) return Err{RequestError{codes::bad_request, "URL: " + uri.error()}};
  if (uri->scheme != Uri::Scheme::https) {
    return Err{RequestError{codes::bad_request, "HTTP/3 targets must be https://"}};
  }
  if (uri->authority.empty()) return Err{RequestError{codes::bad_request, "URL has no host"}};
  Target target;
  target.host = authority_host(uri->authority);
  target.port = authority_port(uri->authority);
  target.uri = std::move(uri).value();
  return target;
}

}  // namespace quicdial
