// engine_helpers.hpp: host-side helpers for the end-to-end tests of quicdial's HTTP/3
// engine: a Host that drives the real binary and sorts its frames by request id, request
// heads as JSON, checksums, free ports and outside server processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/child.hpp"

namespace quicdial::test {

using Json = nlohmann::json;
// OrderedJson: keeps object keys in the order of the payload, for key-order checks.
using OrderedJson = nlohmann::ordered_json;

// Frame kinds quicdial writes.
inline constexpr std::uint8_t kHelloKind = 0x01;
inline constexpr std::uint8_t kResponseHead = 0x20;
inline constexpr std::uint8_t kResponseBody = 0x21;
inline constexpr std::uint8_t kResponseTrailers = 0x22;
inline constexpr std::uint8_t kResponseEnd = 0x23;
inline constexpr std::uint8_t kRequestError = 0x2E;

// Exchange: every frame quicdial wrote for one request id, in arrival order.
struct Exchange {
  std::uint32_t id = 0;
  std::vector<OutFrame> frames;

  // find: the first frame of `kind`, or nullptr.
  const OutFrame* find(std::uint8_t kind) const;
  // count: how many frames of `kind` arrived.
  std::size_t count(std::uint8_t kind) const;
  bool ended() const { return find(kResponseEnd) != nullptr; }
  bool failed() const { return find(kRequestError) != nullptr; }
  // complete: RESPONSE_END or REQUEST_ERROR arrived, the two ways a request ends.
  bool complete() const { return ended() || failed(); }

  // head: the RESPONSE_HEAD payload parsed (keys in payload order); null without one.
  OrderedJson head() const;
  // status: the response status, -1 without RESPONSE_HEAD.
  int status() const;
  // body: every RESPONSE_BODY payload joined in order.
  std::string body() const;
  // largest_body_frame: the largest RESPONSE_BODY payload, 0 without any.
  std::size_t largest_body_frame() const;
  // error: the REQUEST_ERROR payload parsed; null without one.
  Json error() const;
  std::string error_code() const;
  std::string error_message() const;
  // kinds: the frame kinds as text, e.g. "HEAD BODY*3 TRAILERS END".
  std::string kinds() const;
  // summary: kinds() plus the status or the error payload, for assertion messages.
  std::string summary() const;
};

// Host: the real quicdial binary as its host sees it. The constructor checks HELLO and
// throws std::runtime_error when it does not come.
class Host {
 public:
  Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  Child& child() { return child_; }

  // send: REQUEST_HEAD with "bodyBytes" set to body.size(), then the body in REQUEST_BODY
  // frames of at most 1 MiB and REQUEST_END (no REQUEST_END for an empty body).
  void send(std::uint32_t id, Json head, std::string_view body = {});
  // send_raw: a REQUEST_HEAD frame with `payload` as it is.
  void send_raw(std::uint32_t id, std::string_view payload);
  void cancel(std::uint32_t id);

  // pump_until: reads frames until `done()` holds, output ends or `timeout` passes;
  // returns done().
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // wait: pump_until every listed request is complete.
  bool wait(const std::vector<std::uint32_t>& ids, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // run: send, then wait for that request alone; returns its frames.
  Exchange run(std::uint32_t id, Json head, std::string_view body = {},
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

  Exchange& exchange(std::uint32_t id);
  // log: every frame after HELLO, in arrival order.
  const std::vector<OutFrame>& log() const { return log_; }
  // output_ended: quicdial closed its standard output (or the stream broke).
  bool output_ended() const { return output_ended_; }

 private:
  bool read_one(std::chrono::milliseconds timeout);

  Child child_;
  std::map<std::uint32_t, Exchange> exchanges_;
  std::vector<OutFrame> log_;
  bool output_ended_ = false;
};

// request_head: {"url","method","headers":[]} plus `extra`'s keys (which win).
Json request_head(std::string_view url, std::string_view method = "GET", const Json& extra = Json::object());

// sha256_hex: lower-case hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);
// pattern_body: the first `n` bytes of h3testserver's body pattern.
std::string pattern_body(std::size_t n);
// is_pattern: whether `data` is a prefix of that pattern.
bool is_pattern(std::string_view data);

// free_udp_port: a port that was free for UDP on `addr` a moment ago (bound to port 0,
// read back, closed); 0 on failure. Another process may take it before it is used.
std::uint16_t free_udp_port(const std::string& addr = "127.0.0.1");
// free_tcp_udp_port: as free_udp_port, but also free for TCP on the wildcard address.
std::uint16_t free_tcp_udp_port();
// SilentUdpSocket: a UDP socket bound to a free port of 127.0.0.1 that never reads, so
// datagrams sent to it get no answer at all (not even a port-unreachable error).
class SilentUdpSocket {
 public:
  SilentUdpSocket();
  ~SilentUdpSocket();
  SilentUdpSocket(const SilentUdpSocket&) = delete;
  SilentUdpSocket& operator=(const SilentUdpSocket&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// udp_port_bound: whether some local UDP socket is bound to `port` (/proc/net/udp{,6}).
bool udp_port_bound(std::uint16_t port);

// find_program: the executable `name` in PATH, /usr/sbin or /usr/bin; "" when missing.
std::string find_program(const std::string& name);

// Process: an outside program run for a test, its output in `log_path`. The destructor
// stops it (SIGTERM, SIGKILL after 3 s); it is also killed if the test process dies.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::vector<std::pair<std::string, std::string>>& env,
          const std::string& log_path);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool running();
  void stop();
  // log: what the program wrote so far.
  std::string log() const;

 private:
  int pid_ = -1;
  bool reaped_ = false;
  std::string log_path_;
};

// localhost_first_address: the first address getaddrinfo gives for "localhost" (UDP),
// in text form ("127.0.0.1" or "::1"); "" when it fails.
std::string localhost_first_address();

}  // namespace quicdial::test
