// http_request.hpp: HttpRequest, the request head the HTTP/3 session sends, as the engine
// builds it (build_request).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quicdial {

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

}  // namespace quicdial
