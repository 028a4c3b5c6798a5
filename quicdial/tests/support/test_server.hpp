// test_server.hpp: runs h3testserver (tests/h3server) as a child process for end-to-end
// tests, and makes the certificates it and its clients use.
//
// Routes of h3testserver (query strings are ignored for routing):
//   /echo                 200, body = request body; x-method, x-path, x-authority,
//                         x-body-length, content-length (the body is held in memory)
//   /inspect              200, JSON {"method","scheme","authority","path","headers":[[n,v],...],
//                         "bodyLength","bodySha256" (lower-case hex),"connection" (handshake
//                         order, from 1),"cipher" (e.g. "TLS_AES_128_GCM_SHA256"),
//                         "clientCert" (RFC 4514 subject DN, "" without one)}
//   /bytes/N              200, N pattern bytes (see h3server::pattern_byte), content-length
//   /trailers             200, body "hello, trailers\n", trailer x-checksum: SHA-256 hex of it
//   /trailers-empty       200, the same body, then a trailer section without fields
//   /status/NNN           that status (200..599), empty body
//   /dup-header           200, x-dup: a, x-dup: b, x-latin: "caf\xE9", empty body
//   /slow/C/B/MS          200, C chunks of B pattern bytes, MS ms apart (first at once)
//   /reset-after/N        200, N pattern bytes, then RESET_STREAM H3_INTERNAL_ERROR (0x102)
//                         once the client has acknowledged them
//   /close-after-response 200 "bye", then CONNECTION_CLOSE H3_NO_ERROR once it is acknowledged
//   /close-now            CONNECTION_CLOSE H3_NO_ERROR (reason "close-now"), no response
//   /refuse               RESET_STREAM (and STOP_SENDING if needed) H3_REQUEST_REJECTED (0x10b)
//   /stop-sending         STOP_SENDING H3_REQUEST_REJECTED as soon as the head is in, then
//                         silence: no RESET_STREAM, no response
//   /stop-sending/CODE/WHEN  STOP_SENDING with application error code CODE (decimal),
//                         WHEN "head": as soon as the head is in; "held": the request stream
//                         gets no credit beyond its initial window (6 MiB), and STOP_SENDING
//                         follows once the client has filled it. Silence afterwards, but
//                         for CODE 256 (H3_NO_ERROR): 100 ms later 200 with the body
//                         "answered without the rest\n". With "head" and any other CODE,
//                         a request whose end arrived before the STOP_SENDING could go out
//                         (ngtcp2 then drops it) gets RESET_STREAM with CODE instead
//   /connections          200, decimal count of handshakes completed by this server
//   /hang                 no response, ever
//   malformed number      400;  anything else  404
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "h3server/pattern.hpp"

namespace quicdial::test {

// TempDir: a fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "quicdial-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // file: path of `name` inside the directory.
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// CertKey: a certificate and its private key (PKCS#8), as PEM text and as files.
struct CertKey {
  std::string cert_pem;
  std::string key_pem;
  std::string cert_path;
  std::string key_path;
};

// make_server_cert: a self-signed ECDSA P-256 certificate for DNS name "localhost" and IP
// addresses 127.0.0.1 and ::1 (CN=localhost, CA:TRUE so it can be its own trust anchor,
// serverAuth), valid from an hour ago for two days; written to dir/<stem>.crt and .key.
// Throws std::runtime_error on failure.
CertKey make_server_cert(const std::string& dir, const std::string& stem = "server");

// make_ca: a self-signed CA certificate (CA:TRUE, keyCertSign) with subject CN=common_name.
CertKey make_ca(const std::string& dir, const std::string& common_name, const std::string& stem = "ca");

// make_client_cert: a certificate for CN=common_name, O=quicdial tests, issued by `ca`, for
// TLS client authentication.
CertKey make_client_cert(const std::string& dir, const CertKey& ca, const std::string& common_name,
                         const std::string& stem = "client");

// SpawnedServer: an h3testserver process just started by spawn_h3testserver.
struct SpawnedServer {
  int pid = -1;
  int out_fd = -1;    // our read end of its standard output
  unsigned port = 0;  // the port it reported listening on; 0 when it reported none
};

// spawn_h3testserver: starts `args` (args[0] the binary) with standard input from
// /dev/null, standard output into a pipe and standard error into `err_path`, killed
// along with the test process should that die first, and waits up to 10 s for the
// "PORT <n>" line it writes once it listens. Throws when it cannot be started at all.
SpawnedServer spawn_h3testserver(std::vector<std::string> args, const std::string& err_path);

// TestServerOptions: the command line h3testserver is started with.
struct TestServerOptions {
  std::string addr = "127.0.0.1";
  bool request_client_cert = false;
  bool close_after_handshake = false;
  bool lose_ping_acks = false;                    // --lose-ping-acks
  std::optional<std::uint64_t> max_streams_bidi;  // server default 256
  std::optional<std::uint64_t> idle_timeout_ms;   // server default 30000; 0 disables
  std::optional<CertKey> cert;                    // default: a fresh make_server_cert()
};

// TestServer: h3testserver listening on a free port of `options.addr`. The constructor
// returns once the server prints its port and throws std::runtime_error if it does not;
// the destructor stops it (SIGTERM, then SIGKILL). The server also dies with the test
// process.
class TestServer {
 public:
  explicit TestServer(TestServerOptions options = {});
  TestServer(TestServerOptions options, std::string binary);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& addr() const { return options_.addr; }
  const CertKey& cert() const { return *options_.cert; }
  const std::string& cert_path() const { return options_.cert->cert_path; }
  const std::string& cert_pem() const { return options_.cert->cert_pem; }
  // authority: "127.0.0.1:PORT" or "[::1]:PORT".
  std::string authority() const;
  // url: "https://" + authority() + path, `path` starting with '/'.
  std::string url(std::string_view path) const;
  int pid() const { return pid_; }
  // stderr_text: what the server wrote to standard error so far.
  std::string stderr_text() const;
  // running: whether the server process is still alive.
  bool running();
  // stop: SIGTERM, then SIGKILL after 5 s; returns the exit status (128 + signal when
  // killed), or the earlier status if it had already exited.
  int stop();

 private:
  TempDir dir_;
  TestServerOptions options_;
  int pid_ = -1;
  int out_fd_ = -1;  // our read end of the server's standard output
  std::string err_path_;
  std::uint16_t port_ = 0;
  std::optional<int> status_;
};

}  // namespace quicdial::test
