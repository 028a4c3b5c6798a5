// uri.hpp: the URI grammar of request targets: absolute URIs (scheme, authority, path
// and query), authority-form ("host:port") and origin-form ("/path?query").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "result.hpp"

namespace quicdial {

// max_uri_length: the longest URI text accepted, in bytes.
inline constexpr std::size_t max_uri_length = 65534;

// Uri: a parsed URI. Parts that the text does not have are empty.
struct Uri {
  enum class Scheme { none, http, https, other };

  Scheme scheme = Scheme::none;
  // scheme_text: "http" or "https" (lower case, however the text spelled it), another
  // scheme as written, or empty for none.
  std::string scheme_text;
  // authority: as written, user information and port included; empty for none.
  std::string authority;
  // path_and_query: as written from the first "/" or "?" after the authority, with any
  // "#fragment" removed; may be empty.
  std::string path_and_query;

  // request_target: path_and_query as a request sends it: "/" when it is empty, and
  // with a leading "/" when it starts with the query.
  std::string request_target() const;
  // to_string: "scheme://authority" followed by request_target() for a URI with a
  // scheme; the authority, or path_and_query, alone otherwise.
  std::string to_string() const;

  friend bool operator==(const Uri&, const Uri&) = default;
};

// parse_uri: `text` as a Uri, or one of the errors "empty string", "uri too long",
// "invalid uri character", "invalid format", "invalid authority", "invalid scheme",
// "scheme too long". A port is not checked here: "h:abc" is a valid authority.
Result<Uri, std::string> parse_uri(std::string_view text);

// parse_authority: `text` as one URI authority (optional user information and "@",
// host or bracketed IP literal, optional ":" and port); returns the text. Errors:
// "empty string", "invalid uri character" (also for "/", "?" or "#"), "invalid
// authority".
Result<std::string, std::string> parse_authority(std::string_view text);

// with_authority: `uri` with its authority replaced by `authority` (already accepted
// by parse_authority). Fails with "scheme missing" when the URI has a path but no
// scheme, since such a URI cannot carry an authority.
Result<Uri, std::string> with_authority(const Uri& uri, std::string_view authority);

}  // namespace quicdial
