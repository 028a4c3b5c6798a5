// build.hpp: build_request, the HTTP request head that send_request puts on an HTTP/3
// request stream, made from the host's RequestHead.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "records.hpp"
#include "result.hpp"
#include "uri.hpp"

namespace quicdial {

// max_header_names: the most distinct header names one request may carry.
inline constexpr std::size_t max_header_names = 32768;

// HttpRequest: a request head ready for the HTTP/3 layer. `headers` is already in
// sending order: names lower case, in the order each name first appeared, all values of
// one name together in the order given. The body travels separately.
struct HttpRequest {
  std::string method;          // as the head gave it, letter case kept
  std::string scheme;          // ":scheme"
  std::string authority;       // ":authority": the head's "authority", else the URL's
  std::string path_and_query;  // ":path", "/" for an empty path
  std::vector<std::pair<std::string, std::string>> headers;

  friend bool operator==(const HttpRequest&, const HttpRequest&) = default;
};

// build_request: `url` is head.url as check_target parsed it. Every failure is
// "bad-request": "authority: <parser text>" for an unusable "authority" (reported first,
// whatever else is wrong), else "request build: <text>" for the first of an invalid
// method, header name or value, or a full header map.
Result<HttpRequest> build_request(const RequestHead& head, const Uri& url);

}  // namespace quicdial
