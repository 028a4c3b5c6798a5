// build.hpp: build_request, the HTTP request head that send_request puts on an HTTP/3
// request stream, made from the host's RequestHead.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "http_request.hpp"
#include "records.hpp"
#include "result.hpp"
#include "uri.hpp"

namespace quicdial {

// max_header_names: the most distinct header names one request may carry.
inline constexpr std::size_t max_header_names = 32768;

// build_request: `url` is head.url as check_target parsed it. Every failure is
// "bad-request": "authority: <parser text>" for an unusable "authority" (reported first,
// whatever else is wrong), else "request build: <text>" for the first of an invalid
// method, header name or value, or a full header map.
Result<HttpRequest, RequestError> build_request(const RequestHead& head, const Uri& url);

}  // namespace quicdial
