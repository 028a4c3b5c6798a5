// request.hpp: one request stream as the server sees it, and the response each route gives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <gnutls/crypto.h>

#include "body.hpp"
#include "routes.hpp"

namespace h3server {

struct HashDeleter {
  void operator()(gnutls_hash_hd_t h) const { gnutls_hash_deinit(h, nullptr); }
};
using HashHandle = std::unique_ptr<std::remove_pointer_t<gnutls_hash_hd_t>, HashDeleter>;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// kTrailerBody: the body of /trailers and /trailers-empty.
inline constexpr std::string_view kTrailerBody = "hello, trailers\n";
// kStoppedBody: the body of the answer that follows a /stop-sending with H3_NO_ERROR.
inline constexpr std::string_view kStoppedBody = "answered without the rest\n";

// ConnectionInfo: what /inspect and /connections report about the connection and server.
struct ConnectionInfo {
  std::uint64_t sequence = 0;   // this connection's number in handshake order, from 1
  std::uint64_t completed = 0;  // handshakes completed by the server so far
  std::string cipher;           // e.g. "TLS_AES_128_GCM_SHA256"
  std::string client_subject;   // client certificate subject DN, or ""
};

enum class TrailerKind { None, Checksum, Empty };

// Response: the head to submit; the body and trailers are left in the Request.
struct Response {
  unsigned status = 200;
  HeaderList headers;
  bool has_body = true;  // false: the HEADERS frame ends the stream
};

// Request: the request head and body as received, plus the state of its response.
struct Request {
  explicit Request(std::int64_t id) : stream_id(id) {}

  // add_header: a received field; pseudo-header fields fill their own members.
  void add_header(std::string_view name, std::string_view value);
  // route_selected: picks the route from :path and prepares body handling for it.
  void route_selected();
  // add_body: request body bytes, in order.
  void add_body(const std::uint8_t* data, std::size_t len);
  // make_response: the response for a route that answers (not Refuse, CloseNow or Hang;
  // StopSending only after H3_NO_ERROR); sets `body` and `trailers`.
  Response make_response(const ConnectionInfo& info);
  // trailer_fields: the trailer section to submit once the body is complete.
  HeaderList trailer_fields() const;

  const std::int64_t stream_id;
  std::string method, scheme, authority, path;
  HeaderList headers;  // regular fields in the order received
  Route route;
  std::uint64_t body_length = 0;
  std::string echo_body;  // /echo only
  HashHandle sha;         // /inspect only

  bool responded = false;
  BodySource body;
  TrailerKind trailers = TrailerKind::None;
  std::uint64_t acked_body = 0;    // response body bytes acknowledged by the client
  bool stream_acked = false;       // any byte of the response stream acknowledged
  bool reset_queued = false;       // /reset-after: RESET_STREAM already queued
  std::string raw;                 // whole response stream written without nghttp3, if any
  std::uint64_t stream_bytes = 0;  // request stream bytes received (/stop-sending held)
  bool stop_queued = false;        // /stop-sending: STOP_SENDING already queued
  bool stop_written = false;       // /stop-sending: ngtcp2 put the STOP_SENDING into a packet
  bool stop_check_due = false;     // /stop-sending/CODE/head: the fallback check is pending
  bool answer_due = false;         // /stop-sending with H3_NO_ERROR: the answer waits

  // holds_credit: the request stream gets no credit beyond its initial window.
  bool holds_credit() const { return route.kind == RouteKind::StopSending && route.stop_at == StopAt::Held; }
  std::size_t raw_sent = 0;  // bytes of `raw` accepted by the QUIC stack
};

// sha256_hex: lower-case hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

}  // namespace h3server
