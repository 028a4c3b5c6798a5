// h3server_test: h3testserver (the HTTP/3 peer of quicdial's end-to-end tests) checked with
// an independent client, Debian's gtlsclient (ngtcp2 + nghttp3), and the certificate
// helpers checked with GnuTLS itself.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gnutls/x509.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/engine_helpers.hpp"
#include "support/test_server.hpp"

namespace quicdial::test {
namespace {

using namespace std::chrono_literals;

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// has_line: whether some line of `text` holds the '*'-separated fragments of `pattern` in
// order, e.g. "frm rx*RESET_STREAM*(0x102)".
bool has_line(const std::string& text, const std::string& pattern) {
  std::vector<std::string> parts;
  std::stringstream ps(pattern);
  for (std::string part; std::getline(ps, part, '*');) parts.push_back(part);
  std::stringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::size_t pos = 0;
    bool all = true;
    for (const auto& part : parts) {
      pos = line.find(part, pos);
      if (pos == std::string::npos) {
        all = false;
        break;
      }
      pos += part.size();
    }
    if (all) return true;
  }
  return false;
}

// RunResult: the exit status (-1 when killed at the time limit) and the combined output.
struct RunResult {
  int status = -1;
  std::string output;
  std::chrono::milliseconds elapsed{0};
};

RunResult run(const std::vector<std::string>& args, const std::string& output_file,
              std::chrono::milliseconds limit = 20s) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  RunResult r;
  for (;;) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() - start > limit) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
    usleep(2000);
  }
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  r.output = read_file(output_file);
  return r;
}

class H3ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = find_program("gtlsclient");
    if (client_.empty()) GTEST_SKIP() << "gtlsclient (package ngtcp2-client) is not installed";
  }

  // fetch: runs gtlsclient for `urls` against `server`; `extra` options go before the
  // address. Downloads land in dir_.
  RunResult fetch(const TestServer& server, const std::vector<std::string>& urls,
                  const std::vector<std::string>& extra = {}, std::chrono::milliseconds limit = 20s) {
    std::vector<std::string> args = {client_, "--exit-on-all-streams-close", "--download", dir_.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(server.addr());
    args.push_back(std::to_string(server.port()));
    args.insert(args.end(), urls.begin(), urls.end());
    return run(args, dir_.file("client-output.txt"), limit);
  }
  // quiet_fetch: fetch without frame and body dumps.
  RunResult quiet_fetch(const TestServer& server, const std::vector<std::string>& urls,
                        std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "-q");
    return fetch(server, urls, extra);
  }
  // logged_fetch: fetch that logs headers and frames but not body bytes.
  RunResult logged_fetch(const TestServer& server, const std::vector<std::string>& urls,
                         std::vector<std::string> extra = {}, std::chrono::milliseconds limit = 20s) {
    extra.insert(extra.begin(), "--no-http-dump");
    return fetch(server, urls, extra, limit);
  }
  nlohmann::json inspect(const TestServer& server, std::vector<std::string> extra = {}) {
    std::remove(dir_.file("inspect").c_str());
    RunResult r = quiet_fetch(server, {server.url("/inspect")}, std::move(extra));
    EXPECT_EQ(r.status, 0) << r.output;
    return nlohmann::json::parse(read_file(dir_.file("inspect")), nullptr, false);
  }

  std::string client_;
  TempDir dir_{"h3server-test"};
};

TEST_F(H3ServerTest, BytesBodyFollowsThePatternForEverySize) {
  TestServer server;
  for (std::uint64_t n : {1ull, 251ull * 300 + 17, 3000000ull}) {
    const std::string name = std::to_string(n);
    RunResult r = quiet_fetch(server, {server.url("/bytes/" + name)});
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string body = read_file(dir_.file(name));
    ASSERT_EQ(body.size(), n);
    EXPECT_TRUE(h3server::pattern_matches(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()))
        << "size " << n;
  }
}

TEST_F(H3ServerTest, EchoReturnsALargeUploadUnchanged) {
  TestServer server;
  std::string upload(10 * 1024 * 1024, '\0');
  std::uint32_t x = 12345;
  for (char& c : upload) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  std::ofstream(dir_.file("upload.bin"), std::ios::binary) << upload;
  RunResult r = quiet_fetch(server, {server.url("/echo")}, {"-m", "POST", "-d", dir_.file("upload.bin")});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(read_file(dir_.file("echo")) == upload);
}

TEST_F(H3ServerTest, InspectDescribesTheRequestAndConnection) {
  TestServer server;
  std::ofstream(dir_.file("body.txt"), std::ios::binary) << "hello inspect";
  RunResult r = quiet_fetch(server, {server.url("/inspect?q=1")}, {"-m", "PUT", "-d", dir_.file("body.txt")});
  ASSERT_EQ(r.status, 0) << r.output;
  auto j = nlohmann::json::parse(read_file(dir_.file("inspect?q=1")), nullptr, false);
  if (j.is_discarded()) j = nlohmann::json::parse(read_file(dir_.file("inspect")), nullptr, false);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["method"], "PUT");
  EXPECT_EQ(j["scheme"], "https");
  EXPECT_EQ(j["authority"], server.authority());
  EXPECT_EQ(j["path"], "/inspect?q=1");
  EXPECT_EQ(j["bodyLength"], 13);
  EXPECT_EQ(j["bodySha256"], sha256_hex("hello inspect"));
  EXPECT_EQ(j["connection"], 1);
  EXPECT_EQ(j["clientCert"], "");
  ASSERT_TRUE(j["headers"].is_array());
  EXPECT_EQ(j["headers"][0][0], "user-agent");
}

TEST_F(H3ServerTest, InspectReportsTheSuiteTheClientPrefers) {
  TestServer server;
  const std::string base = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:";
  const std::pair<std::string, std::string> cases[] = {
      {"+AES-128-GCM:+AES-256-GCM", "TLS_AES_128_GCM_SHA256"},
      {"+AES-256-GCM:+AES-128-GCM", "TLS_AES_256_GCM_SHA384"},
      {"+CHACHA20-POLY1305:+AES-128-GCM", "TLS_CHACHA20_POLY1305_SHA256"},
  };
  for (const auto& [suites, expected] : cases) {
    auto j = inspect(server, {"--ciphers", base + suites});
    EXPECT_EQ(j["cipher"], expected) << suites;
  }
}

TEST_F(H3ServerTest, InspectReportsTheClientCertificateWhenOneIsSent) {
  TestServerOptions opts;
  opts.request_client_cert = true;
  TestServer server(opts);
  CertKey ca = make_ca(dir_.path(), "quicdial test CA");
  CertKey client = make_client_cert(dir_.path(), ca, "quicdial test client");
  auto with = inspect(server, {"--cert", client.cert_path, "--key", client.key_path});
  EXPECT_EQ(with["clientCert"], "CN=quicdial test client,O=quicdial tests");
  auto without = inspect(server);
  EXPECT_EQ(without["clientCert"], "");
  EXPECT_EQ(without["connection"], 2);
}

TEST_F(H3ServerTest, ConnectionsCountsCompletedHandshakesAndIpv6Works) {
  TestServerOptions opts;
  opts.addr = "::1";
  std::unique_ptr<TestServer> server;
  try {
    server = std::make_unique<TestServer>(opts);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  ASSERT_EQ(quiet_fetch(*server, {server->url("/bytes/10")}).status, 0);
  ASSERT_EQ(quiet_fetch(*server, {server->url("/bytes/10")}).status, 0);
  RunResult r = quiet_fetch(*server, {server->url("/connections")});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(read_file(dir_.file("connections")), "3");
}

TEST_F(H3ServerTest, StreamCreditIsReturnedAsRequestsFinish) {
  TestServerOptions opts;
  opts.max_streams_bidi = 8;
  TestServer server(opts);
  RunResult r = logged_fetch(server, {server.url("/bytes/100")}, {"--no-quic-dump", "-n", "60"});
  ASSERT_EQ(r.status, 0) << r.output.substr(0, 2000);
  std::size_t completed = 0;
  for (std::size_t pos = 0; (pos = r.output.find("closed with error code 256", pos)) != std::string::npos; ++pos) {
    ++completed;
  }
  EXPECT_EQ(completed, 60u);
}

// Route behaviours visible in gtlsclient's log of headers and frames; each expectation is
// a has_line() pattern.
TEST_F(H3ServerTest, RoutesProduceTheirHeadersTrailersAndResets) {
  TestServer server;
  const std::string checksum = sha256_hex("hello, trailers\n");
  const struct {
    const char* path;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"/status/418", {"[:status: 418]"}, {}},
      {"/nope", {"[:status: 404]"}, {}},
      {"/bytes/x", {"[:status: 400]"}, {}},
      {"/dup-header", {"[x-dup: a]", "[x-dup: b]", "[x-latin: caf\xE9]"}, {}},
      {"/trailers", {"trailers started", "[x-checksum: " + checksum + "]", "trailers ended"}, {}},
      {"/trailers-empty", {"[content-length: 16]", "trailers started", "trailers ended"}, {"x-checksum"}},
      {"/reset-after/5000",
       {"[:status: 200]", "frm rx*RESET_STREAM(0x04) id=0x0 app_error_code=(unknown)(0x102) final_size="},
       {"frm rx*STREAM(*id=0x0 fin=1"}},
      {"/refuse", {"frm rx*RESET_STREAM(0x04) id=0x0 app_error_code=(unknown)(0x10b)"}, {"[:status:"}},
      {"/close-now", {"frm rx*CONNECTION_CLOSE(0x1d) error_code=(unknown)(0x100)*reason=[close-now]"}, {"[:status:"}},
  };
  for (const auto& c : cases) {
    RunResult r = logged_fetch(server, {server.url(c.path)});
    EXPECT_EQ(r.status, 0) << c.path;
    for (const auto& p : c.present) EXPECT_TRUE(has_line(r.output, p)) << c.path << " lacks " << p;
    for (const auto& p : c.absent) EXPECT_FALSE(has_line(r.output, p)) << c.path << " has " << p;
  }
  // The reset comes only after every promised byte reached the client.
  const std::string partial = read_file(dir_.file("5000"));
  EXPECT_EQ(partial.size(), 5000u);
  EXPECT_TRUE(h3server::pattern_matches(reinterpret_cast<const std::uint8_t*>(partial.data()), partial.size()));
}

TEST_F(H3ServerTest, CloseAfterResponseClosesOnceTheClientHasTheBody) {
  TestServer server;
  // Without --exit-on-all-streams-close the client would wait for the server to close.
  RunResult r = run({client_, "--no-quic-dump", "--download", dir_.path(), server.addr(), std::to_string(server.port()),
                     server.url("/close-after-response")},
                    dir_.file("out.txt"), 10s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir_.file("close-after-response")), "bye");
  EXPECT_TRUE(has_line(r.output, "frm rx*CONNECTION_CLOSE*reason=[close-after-response]")) << r.output;
  EXPECT_LT(r.elapsed, 5s);
}

TEST_F(H3ServerTest, CloseAfterHandshakeOptionClosesEveryConnection) {
  TestServerOptions opts;
  opts.close_after_handshake = true;
  TestServer server(opts);
  RunResult r = logged_fetch(server, {server.url("/bytes/10")}, {"--no-quic-dump"});
  EXPECT_TRUE(has_line(r.output, "frm rx*CONNECTION_CLOSE*reason=[close-after-handshake]")) << r.output;
  EXPECT_EQ(r.output.find("[:status:"), std::string::npos);
}

TEST_F(H3ServerTest, SlowPacesItsChunksAndHangNeverAnswers) {
  TestServer server;
  RunResult slow = quiet_fetch(server, {server.url("/slow/3/1000/150")});
  ASSERT_EQ(slow.status, 0) << slow.output;
  EXPECT_GE(slow.elapsed, 300ms);
  const std::string body = read_file(dir_.file("150"));
  ASSERT_EQ(body.size(), 3000u);
  EXPECT_TRUE(h3server::pattern_matches(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));

  RunResult hang = logged_fetch(server, {server.url("/hang")}, {"--no-quic-dump"}, 1s);
  EXPECT_EQ(hang.status, -1);
  EXPECT_EQ(hang.output.find("[:status:"), std::string::npos);
  EXPECT_TRUE(server.running());
}

TEST(TestCertificates, ServerCertCoversLoopbackNamesAndClientCertChainsToItsCa) {
  TempDir dir;
  CertKey server = make_server_cert(dir.path());
  CertKey ca = make_ca(dir.path(), "test CA");
  CertKey client = make_client_cert(dir.path(), ca, "someone");
  auto load = [](const std::string& pem) {
    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_crt_init(&crt);
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                     static_cast<unsigned>(pem.size())};
    EXPECT_EQ(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_PEM), 0);
    return std::unique_ptr<gnutls_x509_crt_int, void (*)(gnutls_x509_crt_t)>(crt, gnutls_x509_crt_deinit);
  };
  auto s = load(server.cert_pem);
  for (const char* name : {"localhost", "127.0.0.1", "::1"}) {
    EXPECT_NE(gnutls_x509_crt_check_hostname(s.get(), name), 0u) << name;
  }
  EXPECT_EQ(gnutls_x509_crt_check_hostname(s.get(), "example.com"), 0u);

  auto c = load(client.cert_pem);
  auto a = load(ca.cert_pem);
  gnutls_x509_crt_t trusted[] = {a.get()};
  unsigned int verdict = 1;
  ASSERT_EQ(gnutls_x509_crt_verify(c.get(), trusted, 1, 0, &verdict), 0);
  EXPECT_EQ(verdict, 0u);
  gnutls_x509_crt_t self[] = {s.get()};
  ASSERT_EQ(gnutls_x509_crt_verify(s.get(), self, 1, 0, &verdict), 0);
  EXPECT_EQ(verdict, 0u);
  EXPECT_NE(server.key_pem.find("BEGIN PRIVATE KEY"), std::string::npos);
}

}  // namespace
}  // namespace quicdial::test
