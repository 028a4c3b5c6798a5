// options.hpp: h3testserver's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace h3server {

// Options: what the command line asks for. Durations are in milliseconds.
struct Options {
  std::string addr = "127.0.0.1";  // literal IPv4 or IPv6 address to bind
  std::uint16_t port = 0;          // 0: the system picks one
  std::string cert;                // PEM certificate (chain) file
  std::string key;                 // PEM private key file
  bool request_client_cert = false;
  bool close_after_handshake = false;
  // lose_ping_acks: every 1-RTT packet from a client that carries nothing but ACK, PING
  // and PADDING frames, a PING among them, is dropped unread, as if the path had lost it:
  // such packets are then never acknowledged. It reproduces a path that loses a client's
  // acknowledgement-only packets and their PINGs, whatever its other packets do.
  bool lose_ping_acks = false;
  std::uint64_t max_streams_bidi = 256;
  std::uint64_t idle_timeout_ms = 30000;  // 0: no idle timeout
};

// ParsedOptions: the options, or the reason the command line was refused.
struct ParsedOptions {
  std::optional<Options> options;
  std::string error;
};

// parse_options: reads `--name value` or `--name=value` arguments; --cert and --key are
// required.
ParsedOptions parse_options(int argc, char** argv);

// usage_text: one line per option, for --help and errors.
const char* usage_text();

}  // namespace h3server
