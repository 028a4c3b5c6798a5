// End-to-end tests of quicdial against HTTP/3 servers that other people wrote: Debian's
// gtlsserver (ngtcp2's example server on GnuTLS) and caddy. Skipped when a server binary
// is not installed.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_helpers.hpp"
#include "support/test_pki.hpp"
#include "support/test_server.hpp"

namespace quicdial::test {
namespace {

using namespace std::chrono_literals;

// write_random_file: `n` random bytes into `path`; returns them.
std::string write_random_file(const std::string& path, std::size_t n) {
  std::mt19937_64 gen(n);
  std::string data(n, '\0');
  for (auto& c : data) c = static_cast<char>(gen());
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

// Peer: an outside server started on a port that was free a moment ago. A start whose port
// was taken in between (the server exits, or never binds) is retried on another port.
class Peer {
 public:
  // start: `argv_for(port)` is the command line; waits until the UDP port is bound.
  // Returns "" on success, else what went wrong.
  std::string start(const std::function<std::vector<std::string>(std::uint16_t)>& argv_for,
                    const std::function<std::uint16_t()>& pick_port,
                    const std::vector<std::pair<std::string, std::string>>& env, const std::string& log_path,
                    std::chrono::milliseconds ready_within) {
    std::string last_log;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::uint16_t port = pick_port();
      if (port == 0) continue;
      process_ = std::make_unique<Process>(argv_for(port), env, log_path);
      const auto deadline = std::chrono::steady_clock::now() + ready_within;
      while (process_->running() && !udp_port_bound(port) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      // A port someone else holds looks bound while our server fails on it.
      std::this_thread::sleep_for(100ms);
      if (process_->running() && udp_port_bound(port)) {
        port_ = port;
        return "";
      }
      last_log = process_->log();
      process_.reset();
    }
    return "server did not start: " + last_log;
  }

  std::uint16_t port() const { return port_; }
  std::string log() const { return process_ ? process_->log() : ""; }

 private:
  std::unique_ptr<Process> process_;
  std::uint16_t port_ = 0;
};

// ---- gtlsserver ----

class GtlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = find_program("gtlsserver");
    if (binary_.empty()) GTEST_SKIP() << "gtlsserver (package ngtcp2-server) is not installed";
    cert_ = make_server_cert(dir_.path());
    ::mkdir(dir_.file("htdocs").c_str(), 0700);
    file_ = write_random_file(dir_.file("htdocs/file.bin"), 300000);
  }

  // start: gtlsserver on 127.0.0.1 with the extra options.
  void start(std::vector<std::string> options) {
    const std::string error = peer_.start(
        [&](std::uint16_t port) {
          std::vector<std::string> argv = {binary_, "-q", "-d", dir_.file("htdocs")};
          argv.insert(argv.end(), options.begin(), options.end());
          for (std::string a : {std::string("127.0.0.1"), std::to_string(port), cert_.key_path, cert_.cert_path}) {
            argv.push_back(a);
          }
          return argv;
        },
        [] { return free_udp_port(); }, {}, dir_.file("gtlsserver.log"), 5s);
    ASSERT_EQ(error, "");
  }

  Json head(std::string_view path) {
    return request_head("https://127.0.0.1:" + std::to_string(peer_.port()) + std::string(path), "GET",
                        {{"insecure", true}});
  }

  TempDir dir_{"quicdial-gtlsserver"};
  std::string binary_;
  CertKey cert_;
  std::string file_;
  Peer peer_;
};

TEST_F(GtlsServerTest, DownloadsGeneratedAndStaticBodies) {
  start({});
  Host host;
  const Exchange generated = host.run(1, head("/1000000"), {}, 30s);
  ASSERT_TRUE(generated.ended()) << generated.summary() << "\n" << peer_.log();
  EXPECT_EQ(generated.status(), 200);
  EXPECT_EQ(generated.body().size(), 1000000u);
  EXPECT_LE(generated.largest_body_frame(), 65536u);
  EXPECT_EQ(generated.count(kResponseTrailers), 0u);

  const Exchange file = host.run(2, head("/file.bin"), {}, 30s);
  ASSERT_TRUE(file.ended()) << file.summary();
  EXPECT_EQ(file.status(), 200);
  EXPECT_EQ(sha256_hex(file.body()), sha256_hex(file_));

  const Exchange missing = host.run(3, head("/no-such-file"));
  ASSERT_TRUE(missing.ended()) << missing.summary();
  EXPECT_EQ(missing.status(), 404);
}

TEST_F(GtlsServerTest, TrailersComeBetweenBodyAndEnd) {
  start({"--send-trailers"});
  Host host;
  const Exchange ex = host.run(1, head("/1000"), {}, 30s);
  ASSERT_TRUE(ex.ended()) << ex.summary() << "\n" << peer_.log();
  EXPECT_EQ(ex.body().size(), 1000u);
  ASSERT_EQ(ex.count(kResponseTrailers), 1u) << ex.summary();
  const auto n = ex.frames.size();
  EXPECT_EQ(ex.frames[n - 2].kind, kResponseTrailers);
  const Json trailers = Json::parse(ex.frames[n - 2].payload, nullptr, false);
  ASSERT_TRUE(trailers.is_array()) << ex.frames[n - 2].payload;
  EXPECT_FALSE(trailers.empty());
  for (const auto& pair : trailers) {
    ASSERT_TRUE(pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string()) << pair.dump();
  }
}

// A server that asks for a client certificate gets it whatever the RSA key's size. After
// the handshake gtlsserver sends a NewSessionTicket that carries the client certificate:
// with an RSA key it no longer fits one packet, and a packet that ends inside it is no
// failure. The 8192-bit key is a fixture: generating one takes 2 to 10 s.
TEST_F(GtlsServerTest, ClientCertificatesOfEveryRsaSizeArePresented) {
  start({"--verify-client"});
  std::ifstream fixture(std::string(QUICDIAL_TEST_DIR) + "/fixtures/rsa8192_key.pem");
  const std::string rsa8192((std::istreambuf_iterator<char>(fixture)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(rsa8192.empty());
  CertSpec rsa2048 = spec("client rsa 2048", KeyKind::rsa_2048);
  CertSpec large = spec("client rsa 8192");
  large.key_pem = rsa8192;  // in place of a generated key
  Host host;
  std::uint32_t id = 1;
  for (const CertSpec& s : {rsa2048, large}) {
    SCOPED_TRACE(s.common_name);
    const Issued client = issue(s);
    Json h = head("/100");
    h["clientCert"] = {{"certPem", client.cert_pem}, {"keyPem", client.key_pem}};
    const Exchange ex = host.run(id++, h, {}, 30s);
    ASSERT_TRUE(ex.ended()) << ex.summary() << "\n" << peer_.log();
    EXPECT_EQ(ex.status(), 200);
    EXPECT_EQ(ex.body().size(), 100u);
  }
}

TEST_F(GtlsServerTest, ThousandsOfConcurrentUploadsOnOneConnectionAllEnd) {
  // 3,000 POSTs of 1 B to 70 KB, 100 in flight on one pooled connection: every request
  // stream must end after its body (a lost end of stream shows as an idle timeout once
  // the others are through).
  start({});
  Host host;
  constexpr std::uint32_t kRequests = 3000;
  constexpr std::uint32_t kInFlight = 100;
  std::mt19937 gen(7);
  std::uniform_int_distribution<std::size_t> size(1, 70000);
  const std::string bytes(70000, 'u');
  Json post = head("/100");
  post["method"] = "POST";
  post["idleTimeoutMs"] = 2000;
  std::uint32_t sent = 0, done = 0;
  std::set<std::uint32_t> pending;
  std::vector<std::string> failures;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (done < kRequests && std::chrono::steady_clock::now() < deadline && !host.output_ended()) {
    while (sent < kRequests && pending.size() < kInFlight) {
      pending.insert(++sent);
      host.send(sent, post, std::string_view(bytes).substr(0, size(gen)));
    }
    host.pump_until(
        [&] {
          for (auto it = pending.begin(); it != pending.end();) {
            const Exchange& ex = host.exchange(*it);
            if (!ex.complete()) {
              ++it;
              continue;
            }
            ++done;
            if (!ex.ended() || ex.body().size() != 100u)
              failures.push_back(std::to_string(ex.id) + ": " + ex.summary());
            it = pending.erase(it);
          }
          return pending.empty() || (sent < kRequests && pending.size() < kInFlight);
        },
        10s);
  }
  EXPECT_EQ(done, kRequests);
  EXPECT_EQ(failures, std::vector<std::string>{});
}

// ---- caddy ----

TEST(CaddyPeer, ServesAFileOverHttp3) {
  const std::string binary = find_program("caddy");
  if (binary.empty()) GTEST_SKIP() << "caddy is not installed";
  TempDir dir("quicdial-caddy");
  const CertKey cert = make_server_cert(dir.path());
  ::mkdir(dir.file("site").c_str(), 0700);
  const std::string file = write_random_file(dir.file("site/file.bin"), 1 << 20);
  const std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", dir.path()}, {"XDG_DATA_HOME", dir.file("data")}, {"XDG_CONFIG_HOME", dir.file("config")}};

  Peer peer;
  const std::string error = peer.start(
      [&](std::uint16_t port) {
        std::ofstream(dir.file("Caddyfile")) << "{\n"
                                                "\tadmin off\n"
                                                "\tauto_https disable_redirects\n"
                                                "\tskip_install_trust\n"
                                                "\tservers {\n"
                                                "\t\tprotocols h1 h2 h3\n"
                                                "\t}\n"
                                                "}\n"
                                                "https://localhost:"
                                             << port << " {\n\ttls " << cert.cert_path << " " << cert.key_path
                                             << "\n\troot * " << dir.file("site") << "\n\tfile_server\n}\n";
        return std::vector<std::string>{binary, "run", "--config", dir.file("Caddyfile"), "--adapter", "caddyfile"};
      },
      [] { return free_tcp_udp_port(); }, env, dir.file("caddy.log"), 15s);
  ASSERT_EQ(error, "");

  Host host;
  // caddy picks its certificate by SNI, so the URL names localhost; the address is fixed.
  const Json head = request_head("https://localhost:" + std::to_string(peer.port()) + "/file.bin", "GET",
                                 {{"insecure", true}, {"connectAddress", "127.0.0.1"}});
  const Exchange ex = host.run(1, head, {}, 30s);
  ASSERT_TRUE(ex.ended()) << ex.summary() << "\n" << peer.log();
  EXPECT_EQ(ex.status(), 200);
  EXPECT_EQ(ex.body().size(), file.size());
  EXPECT_EQ(sha256_hex(ex.body()), sha256_hex(file));
  EXPECT_LE(ex.largest_body_frame(), 65536u);

  // A second request rides the pooled connection.
  const Exchange again = host.run(2, head, {}, 30s);
  ASSERT_TRUE(again.ended()) << again.summary();
  EXPECT_EQ(sha256_hex(again.body()), sha256_hex(file));
}

}  // namespace
}  // namespace quicdial::test
