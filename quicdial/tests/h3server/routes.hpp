// routes.hpp: which behaviour a request path selects. Pure parsing; the connection acts on it.
#pragma once

#include <cstdint>
#include <string_view>

namespace h3server {

enum class RouteKind {
  Echo,                // /echo: 200, body = request body, x-method/x-path/x-authority/x-body-length
  Inspect,             // /inspect: 200, JSON description of the request
  Bytes,               // /bytes/N: N pattern bytes
  Trailers,            // /trailers: small body, then trailer x-checksum
  TrailersEmpty,       // /trailers-empty: small body, then an empty trailer section
  Status,              // /status/NNN: that status, empty body
  DupHeader,           // /dup-header: x-dup twice, x-latin with byte 0xE9
  Slow,                // /slow/CHUNKS/BYTES/MS: paced pattern body
  ResetAfter,          // /reset-after/N: N pattern bytes, then RESET_STREAM H3_INTERNAL_ERROR
  CloseAfterResponse,  // /close-after-response: "bye", then CONNECTION_CLOSE
  CloseNow,            // /close-now: CONNECTION_CLOSE instead of a response
  Refuse,              // /refuse: stream reset with H3_REQUEST_REJECTED, no response
  StopSending,         // /stop-sending[/CODE/WHEN]: STOP_SENDING CODE; see StopAt
  Connections,         // /connections: count of completed handshakes
  Hang,                // /hang: no response at all
  BadRequest,          // known route, malformed number: 400
  NotFound,            // anything else: 404
};

// StopAt: when /stop-sending stops reading the request.
enum class StopAt {
  Head,  // head: as soon as the request head is in
  Held,  // held: the request stream gets no credit beyond its initial window; once the
         // client has used all of it (it cannot send more), STOP_SENDING
};

// Route: the kind and its numbers. `n` is N of /bytes and /reset-after, the status of
// /status, or the STOP_SENDING code of /stop-sending (whose `stop_at` says when);
// `chunks`, `bytes` and `ms` belong to /slow.
struct Route {
  RouteKind kind = RouteKind::NotFound;
  std::uint64_t n = 0;
  std::uint64_t chunks = 0;
  std::uint64_t bytes = 0;
  std::uint64_t ms = 0;
  StopAt stop_at = StopAt::Head;
};

// Limits on route numbers, beyond which the route answers 400.
inline constexpr std::uint64_t kMaxBodyBytes = 1ull << 50;
inline constexpr std::uint64_t kMaxSlowChunks = 1000000;
inline constexpr std::uint64_t kMaxSlowChunkBytes = 1ull << 30;
inline constexpr std::uint64_t kMaxSlowIntervalMs = 600000;
inline constexpr std::uint64_t kMaxAppErrorCode = (1ull << 62) - 1;
// kH3RequestRejected: H3_REQUEST_REJECTED, the code of a plain /stop-sending.
inline constexpr std::uint64_t kH3RequestRejected = 0x10b;

// parse_route: the route for a :path value; the query (after '?') is ignored.
Route parse_route(std::string_view path);

}  // namespace h3server
