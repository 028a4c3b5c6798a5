// request_error.hpp: the error record of one request and the fixed error codes.
#pragma once

#include <string>
#include <utility>

namespace quicdial {

// codes: the twelve error codes the host understands. A RequestError refers to one of
// these static texts and never owns it.
namespace codes {
inline constexpr const char* bad_request = "bad-request";
inline constexpr const char* body_mismatch = "body-mismatch";
inline constexpr const char* dns = "dns";
inline constexpr const char* internal = "internal";
inline constexpr const char* tls_verify = "tls-verify";
inline constexpr const char* tls_handshake = "tls-handshake";
inline constexpr const char* connect_timeout = "connect-timeout";
inline constexpr const char* idle_timeout = "idle-timeout";
inline constexpr const char* reset = "reset";
inline constexpr const char* connect_refused = "connect-refused";
inline constexpr const char* h3_protocol = "h3-protocol";
inline constexpr const char* quic_transport = "quic-transport";
}  // namespace codes

// RequestError: what failed for one request. `code` is one of `codes`; `message` is
// composed by the step that failed.
struct RequestError {
  const char* code = codes::internal;
  std::string message;

  friend bool operator==(const RequestError& a, const RequestError& b) {
    return std::string_view(a.code) == std::string_view(b.code) && a.message == b.message;
  }
};

}  // namespace quicdial
