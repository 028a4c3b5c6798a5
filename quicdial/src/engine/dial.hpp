// dial.hpp: opening one new HTTP/3 connection for one request.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "pool.hpp"
#include "records.hpp"
#include "result.hpp"

namespace quicdial {

// SocketInfo: the connection's addresses as its UDP socket and peer report them. The
// socket is bound to the wildcard address, so local_address is "0.0.0.0" or "::".
struct SocketInfo {
  std::string local_address;
  std::uint16_t local_port = 0;
  std::string remote_address;
  std::uint16_t remote_port = 0;
};

// Timings: milliseconds, fractions included, from a monotonic clock.
struct Timings {
  std::optional<double> dns_ms;  // absent when "connectAddress" gave the address
  double handshake_ms = 0;       // start of the successful attempt to its handshake's end
};

// Capture: what a "captureNetwork" request reports in its response head.
struct Capture {
  SocketInfo socket;
  Timings timings;
};

struct Dialled {
  PooledConn conn;
  std::optional<Capture> capture;  // present only for a "captureNetwork" head
};

// dial: resolves the candidates ("connectAddress" or a lookup of `host`), builds the TLS
// and QUIC configuration once, and tries the candidates strictly one after another until
// a handshake completes; then sets up HTTP/3 on that connection. Fails with the last
// candidate's failure when none succeeds.
asio::awaitable<Result<Dialled, RequestError>> dial(const RequestHead& head, const std::string& host,
                                                    std::uint16_t port);

}  // namespace quicdial
