// target.hpp: the checks a request's "url" passes before any connection is looked up
// or dialled, and the host and port taken from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "request_error.hpp"
#include "result.hpp"
#include "uri.hpp"

namespace quicdial {

// default_https_port: the port of a URL whose authority gives no usable one.
inline constexpr std::uint16_t default_https_port = 443;

// Target: an https URL that passed the checks. `host` is copied from the authority
// unchanged (letter case kept, an IPv6 literal keeps its brackets, possibly empty); it
// is the TLS server name, the lookup name and part of the pool key.
struct Target {
  Uri uri;
  std::string host;
  std::uint16_t port = default_https_port;
};

// check_target: parses `url` and requires an https scheme and an authority. Failures are
// "bad-request" with "URL: <parser text>", "HTTP/3 targets must be https://" or "URL has
// no host".
Result<Target, RequestError> check_target(std::string_view url);

// authority_host: the host part of an authority: after the last "@"; up to and
// including the first "]" when it starts with "["; else up to the first ":".
std::string authority_host(std::string_view authority);

// authority_port: the number after the authority's last ":" when it is decimal digits
// (one leading "+" allowed) from 0 to 65535, else 443.
std::uint16_t authority_port(std::string_view authority);

}  // namespace quicdial
