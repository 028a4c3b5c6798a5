// engine_helpers.hpp: what the end-to-end tests of quicdial's HTTP/3 engine need beside
// the Host that drives the binary (support/host.hpp, included here): h3testserver's body
// pattern, free ports and outside server processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/host.hpp"

namespace quicdial::test {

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
