// End-to-end tests of the HTTP/3 engine: the real quicdial binary, driven over its frame
// channel, against h3testserver. Pooling, reuse and retry are in engine_pool_e2e_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "support/engine_helpers.hpp"
#include "support/test_pki.hpp"
#include "support/test_server.hpp"

namespace quicdial::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// local: a head for `path` on `server` with certificate checks off (h3testserver's
// certificate is self-signed) and the connection going to the URL's IP literal.
Json local(const TestServer& server, std::string_view path, std::string_view method = "GET",
           Json extra = Json::object()) {
  extra["insecure"] = true;
  return request_head(server.url(path), method, extra);
}

// inspect_of: the JSON body of an /inspect response.
Json inspect_of(const Exchange& ex) { return Json::parse(ex.body(), nullptr, false); }

// noise: `n` bytes that no route produces by itself.
std::string noise(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// ---- bodies ----

struct BodyCase {
  const char* method;
  std::size_t size;
};
constexpr BodyCase kBodyCases[] = {{"GET", 0},  {"GET", 1},        {"GET", 1 << 20},   {"POST", 0},
                                   {"POST", 1}, {"POST", 1 << 20}, {"POST", 10 << 20}, {"GET", 10 << 20}};

TEST(EngineBodies, RequestBodiesReachTheServerWhole) {
  TestServer server;
  Host host;
  std::uint32_t id = 1;
  for (const auto& c : kBodyCases) {
    SCOPED_TRACE(std::string(c.method) + " with " + std::to_string(c.size) + " body bytes");
    const std::string body = noise(c.size, static_cast<unsigned>(c.size));
    const Exchange ex = host.run(id++, local(server, "/inspect", c.method), body, 30s);
    ASSERT_TRUE(ex.ended()) << ex.summary();
    const Json seen = inspect_of(ex);
    ASSERT_TRUE(seen.is_object()) << ex.body();
    EXPECT_EQ(seen["method"], c.method);
    EXPECT_EQ(seen["bodyLength"], c.size);
    EXPECT_EQ(seen["bodySha256"], sha256_hex(body));
  }
}

TEST(EngineBodies, EchoedBodiesComeBackInFramesOfAtMost64KiB) {
  TestServer server;
  Host host;
  std::uint32_t id = 1;
  for (const auto& c : kBodyCases) {
    SCOPED_TRACE(std::string(c.method) + " with " + std::to_string(c.size) + " body bytes");
    const std::string body = noise(c.size, static_cast<unsigned>(c.size) + 1);
    const Exchange ex = host.run(id++, local(server, "/echo", c.method), body, 30s);
    ASSERT_TRUE(ex.ended()) << ex.summary();
    EXPECT_EQ(ex.status(), 200);
    const std::string got = ex.body();
    EXPECT_EQ(got.size(), c.size);
    EXPECT_EQ(sha256_hex(got), sha256_hex(body));
    EXPECT_LE(ex.largest_body_frame(), 65536u);
    EXPECT_EQ(ex.count(kResponseBody) == 0, c.size == 0) << "an empty body gives no RESPONSE_BODY frame";
  }
}

TEST(EngineBodies, BytesRouteFollowsThePattern) {
  TestServer server;
  Host host;
  std::uint32_t id = 1;
  for (std::size_t n : {0u, 1u, 65535u, 65536u, 65537u, 1000000u, 3000000u}) {
    SCOPED_TRACE("/bytes/" + std::to_string(n));
    const Exchange ex = host.run(id++, local(server, "/bytes/" + std::to_string(n)), {}, 30s);
    ASSERT_TRUE(ex.ended()) << ex.summary();
    EXPECT_EQ(ex.status(), 200);
    const std::string got = ex.body();
    EXPECT_EQ(got.size(), n);
    EXPECT_TRUE(is_pattern(got));
    EXPECT_LE(ex.largest_body_frame(), 65536u);
    EXPECT_EQ(ex.count(kResponseTrailers), 0u);
    EXPECT_NE(ex.find(kResponseHead)->payload.find("[\"content-length\",\"" + std::to_string(n) + "\"]"),
              std::string::npos);
    // Exactly one head first and one end last.
    EXPECT_EQ(ex.frames.front().kind, kResponseHead);
    EXPECT_EQ(ex.frames.back().kind, kResponseEnd);
    EXPECT_EQ(ex.frames.back().payload, "");
  }
}

// ---- trailers and response heads ----

TEST(EngineResponse, TrailersArePresentEmptyOrAbsent) {
  TestServer server;
  Host host;
  const std::string checksum = sha256_hex("hello, trailers\n");
  struct Case {
    const char* path;
    std::optional<std::string> trailers;  // the exact RESPONSE_TRAILERS payload, if any
  } cases[] = {
      {"/trailers", R"([["x-checksum",")" + checksum + R"("]])"},
      {"/trailers-empty", "[]"},
      {"/echo", std::nullopt},
  };
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Exchange ex = host.run(id++, local(server, c.path));
    ASSERT_TRUE(ex.ended()) << ex.summary();
    if (!c.trailers) {
      EXPECT_EQ(ex.count(kResponseTrailers), 0u) << ex.summary();
      continue;
    }
    ASSERT_EQ(ex.count(kResponseTrailers), 1u) << ex.summary();
    EXPECT_EQ(ex.find(kResponseTrailers)->payload, *c.trailers);
    EXPECT_EQ(ex.body(), "hello, trailers\n");
    // HEAD, BODY..., TRAILERS, END.
    const auto n = ex.frames.size();
    ASSERT_GE(n, 3u);
    EXPECT_EQ(ex.frames[n - 2].kind, kResponseTrailers) << ex.summary();
    EXPECT_EQ(ex.frames[n - 1].kind, kResponseEnd);
  }
}

TEST(EngineResponse, StatusCodesPassThroughWithHeadAndEndOnly) {
  TestServer server;
  Host host;
  std::uint32_t id = 1;
  for (int status : {200, 204, 301, 404, 418, 500, 503, 599}) {
    SCOPED_TRACE(status);
    const Exchange ex = host.run(id++, local(server, "/status/" + std::to_string(status)));
    ASSERT_EQ(ex.kinds(), "HEAD END") << ex.summary();
    EXPECT_EQ(ex.status(), status);
    // Without network capture the head holds exactly "status" and "headers", in that order.
    const OrderedJson head = ex.head();
    std::vector<std::string> keys;
    for (const auto& [k, v] : head.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "headers"}));
  }
}

TEST(EngineResponse, RepeatedAndLatin1HeaderValues) {
  TestServer server;
  Host host;
  const Exchange ex = host.run(1, local(server, "/dup-header"));
  ASSERT_TRUE(ex.ended()) << ex.summary();
  // One pair per value in the order received; the byte 0xE9 arrives as U+00E9, written as
  // its UTF-8 bytes C3 A9; compact JSON.
  EXPECT_EQ(ex.find(kResponseHead)->payload,
            "{\"status\":200,\"headers\":[[\"x-dup\",\"a\"],[\"x-dup\",\"b\"],[\"x-latin\",\"caf\xC3\xA9\"]]}");
}

TEST(EngineResponse, AuthorityReplacesOnlyTheRequestAuthority) {
  TestServer server;
  Host host;
  const Exchange plain = host.run(1, local(server, "/inspect"));
  ASSERT_TRUE(plain.ended()) << plain.summary();
  EXPECT_EQ(inspect_of(plain)["authority"], server.authority());

  const Exchange replaced = host.run(2, local(server, "/inspect", "GET", {{"authority", "other.example:8443"}}));
  ASSERT_TRUE(replaced.ended()) << replaced.summary();
  EXPECT_EQ(inspect_of(replaced)["authority"], "other.example:8443");
}

// Header names are sent in lower case; a name given again in another case adds a value
// after the earlier ones of that name; values are sent unchanged.
TEST(EngineResponse, RequestHeadersAreSentInLowerCase) {
  TestServer server;
  Host host;
  Json head = local(server, "/inspect");
  head["headers"] = Json::array({{"X-One", "1"}, {"x-two", "a b"}, {"X-ONE", "again"}, {"x-three", "caf\u00e9"}});
  const Exchange ex = host.run(1, head);
  ASSERT_TRUE(ex.ended()) << ex.summary();
  const Json headers = inspect_of(ex)["headers"];
  Json ours = Json::array();
  for (const auto& pair : headers) {
    if (pair[0].get<std::string>().rfind("x-", 0) == 0) ours.push_back(pair);
  }
  EXPECT_EQ(ours, Json::parse(R"([["x-one","1"],["x-one","again"],["x-two","a b"],["x-three","caf\u00e9"]])"))
      << headers.dump();
}

// ---- network capture ----

TEST(EngineCapture, SocketAndTimingsDescribeTheConnection) {
  const std::string localhost = localhost_first_address();
  ASSERT_FALSE(localhost.empty()) << "localhost does not resolve";
  struct Case {
    const char* name;
    std::string server_addr;
    std::optional<std::string> connect_address;
    const char* local_address;
    bool dns;
  } cases[] = {
      {"IPv4 connectAddress", "127.0.0.1", "127.0.0.1", "0.0.0.0", false},
      {"IPv6 connectAddress", "::1", "::1", "::", false},
      {"host name lookup", localhost, std::nullopt, localhost.find(':') == std::string::npos ? "0.0.0.0" : "::", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServerOptions options;
    options.addr = c.server_addr;
    TestServer server(options);
    Host host;
    Json extra = {{"insecure", true}, {"captureNetwork", true}};
    if (c.connect_address) extra["connectAddress"] = *c.connect_address;
    const Exchange ex =
        host.run(1, request_head("https://localhost:" + std::to_string(server.port()) + "/inspect", "GET", extra));
    ASSERT_TRUE(ex.ended()) << ex.summary();
    const OrderedJson head = ex.head();
    std::vector<std::string> keys;
    for (const auto& [k, v] : head.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "headers", "socket", "timings"}));

    const OrderedJson& socket = head["socket"];
    keys.clear();
    for (const auto& [k, v] : socket.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"localAddress", "localPort", "remoteAddress", "remotePort"}));
    EXPECT_EQ(socket["localAddress"], c.local_address);
    EXPECT_GT(socket["localPort"].get<int>(), 0);
    EXPECT_EQ(socket["remoteAddress"], c.server_addr);
    EXPECT_EQ(socket["remotePort"], server.port());

    const OrderedJson& timings = head["timings"];
    keys.clear();
    for (const auto& [k, v] : timings.items()) keys.push_back(k);
    const std::vector<std::string> timing_keys =
        c.dns ? std::vector<std::string>{"dnsMs", "handshakeMs"} : std::vector<std::string>{"handshakeMs"};
    EXPECT_EQ(keys, timing_keys);
    EXPECT_TRUE(timings["handshakeMs"].is_number());
    EXPECT_GE(timings["handshakeMs"].get<double>(), 0.0);
    if (c.dns) {
      EXPECT_GE(timings["dnsMs"].get<double>(), 0.0);
    }
    // Durations are written with a fraction or an exponent, never as bare integers.
    const std::string& raw = ex.find(kResponseHead)->payload;
    EXPECT_TRUE(std::regex_search(raw, std::regex(R"("handshakeMs":-?[0-9]+(\.[0-9]+|[eE]))"))) << raw;
  }
}

// ---- failures before and during connecting ----

TEST(EngineErrors, BadTargetsAndOptionsFailWithoutConnecting) {
  TestServer server;
  Host host;
  struct Case {
    const char* name;
    Json head;
    const char* code;
    std::string message;
    bool prefix;  // `message` is only the beginning
  };
  const Case cases[] = {
      {"address with port", local(server, "/inspect", "GET", {{"connectAddress", "127.0.0.1:443"}}), "bad-request",
       "connectAddress: invalid IP address syntax", false},
      {"address in brackets", local(server, "/inspect", "GET", {{"connectAddress", "[::1]"}}), "bad-request",
       "connectAddress: invalid IP address syntax", false},
      {"address followed by a NUL",
       local(server, "/inspect", "GET", {{"connectAddress", std::string("127.0.0.1\0x", 11)}}), "bad-request",
       "connectAddress: invalid IP address syntax", false},
      {"unspecified address", local(server, "/inspect", "GET", {{"connectAddress", "0.0.0.0"}}), "bad-request",
       "dial: ", true},
      {"unknown host", request_head("https://nonexistent.invalid/x", "GET", {{"insecure", true}}), "dns",
       "resolving nonexistent.invalid: ", true},
      {"unknown host before a bad suite list",
       request_head("https://nonexistent.invalid/x", "GET", {{"cipherSuites", {"TLS_AES_256_GCM_SHA384"}}}), "dns",
       "resolving nonexistent.invalid: ", true},
      {"no initial suite", local(server, "/inspect", "GET", {{"cipherSuites", {"TLS_AES_256_GCM_SHA384"}}}), "internal",
       "QUIC TLS config: no initial cipher suite found", false},
      {"empty suite list", local(server, "/inspect", "GET", {{"cipherSuites", Json::array()}}), "bad-request",
       "cipherSuites: empty list", false},
      {"unknown suite", local(server, "/inspect", "GET", {{"cipherSuites", {"tls_aes_128_gcm_sha256", "X"}}}),
       "bad-request", "cipherSuites: tls_aes_128_gcm_sha256 is not a TLS 1.3 suite this helper carries", false},
      {"method with a blank", local(server, "/inspect", "GE T"), "bad-request", "request build: invalid HTTP method",
       false},
      {"header value with a line feed", local(server, "/inspect", "GET", {{"headers", Json::array({{"x-a", "1\n2"}})}}),
       "bad-request", "request build: failed to parse header value", false},
      {"empty authority", local(server, "/inspect", "GET", {{"authority", ""}}), "bad-request",
       "authority: empty string", false},
      {"idle timeout of 2^62", local(server, "/inspect", "GET", {{"idleTimeoutMs", 4611686018427387904ull}}),
       "bad-request", "idleTimeoutMs: value too large for varint encoding", false},
      {"client certificate without PEM",
       local(server, "/inspect", "GET", {{"clientCert", {{"certPem", "nothing"}, {"keyPem", "nothing"}}}}),
       "bad-request", "client certificate PEM holds no certificate", false},
  };
  // All at once: each fails on its own, none disturbs another.
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < std::size(cases); ++i) {
    host.send(i + 1, cases[i].head);
    ids.push_back(i + 1);
  }
  host.wait(ids, 20s);
  for (std::uint32_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Exchange& ex = host.exchange(i + 1);
    EXPECT_EQ(ex.kinds(), "ERROR") << ex.summary();
    EXPECT_EQ(ex.error_code(), c.code) << ex.summary();
    if (c.prefix) {
      EXPECT_EQ(ex.error_message().rfind(c.message, 0), 0u) << ex.summary();
    } else {
      EXPECT_EQ(ex.error_message(), c.message) << ex.summary();
    }
  }
  // quicdial is still serving, and none of the failed heads reached the server.
  const Exchange after = host.run(100, local(server, "/connections"));
  ASSERT_TRUE(after.ended()) << after.summary();
  EXPECT_EQ(after.body(), "1");
  host.child().close_stdin();
  EXPECT_EQ(host.child().wait_exit(10s), 0) << host.child().stderr_text();
}

TEST(EngineErrors, SelfSignedServerNeedsInsecure) {
  TestServer server;
  Host host;
  const Exchange checked = host.run(1, request_head(server.url("/inspect")));
  EXPECT_EQ(checked.kinds(), "ERROR") << checked.summary();
  EXPECT_EQ(checked.error_code(), "tls-verify") << checked.summary();
  EXPECT_EQ(checked.error_message().rfind("connect: ", 0), 0u) << checked.summary();

  const Exchange unchecked = host.run(2, local(server, "/inspect"));
  EXPECT_TRUE(unchecked.ended()) << unchecked.summary();
  EXPECT_EQ(unchecked.status(), 200);
}

TEST(EngineTls, CipherSuiteListDecidesTheNegotiatedSuite) {
  TestServer server;
  Host host;
  struct Case {
    Json suites;
    const char* expected;
  } cases[] = {
      {nullptr, "TLS_AES_256_GCM_SHA384"},
      {{"TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_128_GCM_SHA256"}, "TLS_CHACHA20_POLY1305_SHA256"},
      {{"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384"}, "TLS_AES_128_GCM_SHA256"},
      {{"TLS_AES_128_GCM_SHA256"}, "TLS_AES_128_GCM_SHA256"},
  };
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suites.dump());
    const Exchange ex = host.run(id++, local(server, "/inspect", "GET", {{"cipherSuites", c.suites}}));
    ASSERT_TRUE(ex.ended()) << ex.summary();
    EXPECT_EQ(inspect_of(ex)["cipher"], c.expected);
  }
}

TEST(EngineTls, ClientCertificateIsPresentedWhenAsked) {
  TestServerOptions options;
  options.request_client_cert = true;
  TestServer server(options);
  TempDir dir;
  const CertKey ca = make_ca(dir.path(), "quicdial test CA");
  const CertKey client = make_client_cert(dir.path(), ca, "quicdial-client");
  Host host;
  const Exchange with = host.run(
      1,
      local(server, "/inspect", "GET", {{"clientCert", {{"certPem", client.cert_pem}, {"keyPem", client.key_pem}}}}));
  ASSERT_TRUE(with.ended()) << with.summary();
  const std::string subject = inspect_of(with)["clientCert"];
  EXPECT_NE(subject.find("CN=quicdial-client"), std::string::npos) << subject;

  const Exchange without = host.run(2, local(server, "/inspect"));
  ASSERT_TRUE(without.ended()) << without.summary();
  EXPECT_EQ(inspect_of(without)["clientCert"], "");
}

// Each key kind that passes the configuration checks is presented to a server that asks
// for a certificate; the kinds that cannot sign a TLS 1.3 handshake fail before dialling.
TEST(EngineTls, ClientKeyKindsArePresentedOrFailBeforeDialling) {
  TestServerOptions options;
  options.request_client_cert = true;
  TestServer server(options);
  Host host;
  std::uint32_t id = 1;
  for (const auto kind :
       {test::KeyKind::ecdsa_p256, test::KeyKind::ecdsa_p384, test::KeyKind::rsa_2048, test::KeyKind::ed25519}) {
    const std::string name = "client " + std::to_string(static_cast<int>(kind));
    SCOPED_TRACE(name);
    const test::Issued client = test::issue(test::spec(name, kind));
    const Json cert = {{"certPem", client.cert_pem}, {"keyPem", client.key_pem_pkcs8}};
    const Exchange ex = host.run(id++, local(server, "/inspect", "GET", {{"clientCert", cert}}));
    ASSERT_TRUE(ex.ended()) << ex.summary();
    EXPECT_EQ(inspect_of(ex)["clientCert"], "CN=" + name);
  }
  const std::string tail = " cannot sign TLS 1.3 handshakes with the offered signature schemes";
  struct Refused {
    test::KeyKind kind;
    std::string kind_text;
  };
  for (const auto& c :
       {Refused{test::KeyKind::ecdsa_p521, "ECDSA SECP521R1"}, Refused{test::KeyKind::ed448, "EdDSA (Ed448)"},
        Refused{test::KeyKind::dsa_2048, "DSA of 2048 bits"}}) {
    SCOPED_TRACE(c.kind_text);
    const test::Issued client = test::issue(test::spec("refused", c.kind));
    const Json cert = {{"certPem", client.cert_pem}, {"keyPem", client.key_pem_pkcs8}};
    const Exchange ex = host.run(id++, local(server, "/inspect", "GET", {{"clientCert", cert}}));
    EXPECT_EQ(ex.kinds(), "ERROR") << ex.summary();
    EXPECT_EQ(ex.error_code(), "bad-request") << ex.summary();
    EXPECT_EQ(ex.error_message(), "client certificate: private key of kind " + c.kind_text + tail) << ex.summary();
  }
  // None of the refused requests reached the server: one connection per accepted kind.
  const Exchange after = host.run(id++, local(server, "/connections"));
  ASSERT_TRUE(after.ended()) << after.summary();
  EXPECT_EQ(after.body(), "5");
}

// ---- name lookups ----

// Preloaded: quicdial with the slow_lookup library preloaded, configured by `settings`
// (its environment variables). The environment is this process's only while the Host
// starts.
class Preloaded {
 public:
  explicit Preloaded(const std::vector<std::pair<std::string, std::string>>& settings) {
    std::vector<std::pair<std::string, std::string>> all = settings;
    all.emplace_back("LD_PRELOAD", QUICDIAL_SLOW_LOOKUP_LIB);
    // A sanitizer runtime would refuse to run behind a preloaded library.
    const char* asan = std::getenv("ASAN_OPTIONS");
    all.emplace_back("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const auto& [name, value] : all) {
      const char* old = std::getenv(name.c_str());
      saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    host_ = std::make_unique<Host>();
    for (const auto& [name, old] : saved) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  Host& host() { return *host_; }

 private:
  std::unique_ptr<Host> host_;
};

// A burst of lookups of slow names runs on a bounded set of threads; the rest wait their
// turn, and every request ends with the resolver's answer.
TEST(EngineLookups, ABurstOfSlowLookupsRunsOnBoundedThreads) {
  TempDir dir;
  Preloaded quicdial({{"QUICDIAL_TEST_LOOKUP_DELAY_MS", "200"}, {"QUICDIAL_TEST_LOOKUP_PEAK", dir.file("peak")}});
  Host& host = quicdial.host();
  constexpr std::uint32_t kRequests = 300;
  std::vector<std::uint32_t> ids;
  for (std::uint32_t id = 1; id <= kRequests; ++id) {
    host.send(id, request_head("https://n" + std::to_string(id) + ".slow.test/", "GET"));
    ids.push_back(id);
  }
  ASSERT_TRUE(host.wait(ids, 60s));
  for (std::uint32_t id : ids) {
    const Exchange& ex = host.exchange(id);
    ASSERT_EQ(ex.kinds(), "ERROR") << ex.summary();
    EXPECT_EQ(ex.error_code(), "dns");
    EXPECT_EQ(ex.error_message(), "resolving n" + std::to_string(id) + ".slow.test: Name or service not known");
  }
  std::ifstream peak_file(dir.file("peak"));
  int peak = 0;
  peak_file >> peak;
  EXPECT_GE(peak, 2);  // the lookups did overlap
  EXPECT_LE(peak, 64);
}

// A lookup for which no thread can be started ends its request with "dns"; one that
// finds a lookup thread running waits for it instead. The process goes on and looks names
// up again once threads can be started.
TEST(EngineLookups, ALookupWithoutAThreadEndsItsRequestWithDns) {
  TempDir dir;
  const std::string no_threads = dir.file("no-threads");
  Preloaded quicdial({{"QUICDIAL_TEST_LOOKUP_DELAY_MS", "100"}, {"QUICDIAL_TEST_NO_THREADS", no_threads}});
  Host& host = quicdial.host();
  // quicdial starts its last thread, the stdin reader, after HELLO: an answer to a head
  // shows it running.
  host.send_raw(1, "{");
  ASSERT_TRUE(host.pump_until([&] { return host.exchange(1).complete(); }, 10s)) << host.exchange(1).summary();
  std::ofstream(no_threads).put('x');
  const Exchange refused = host.run(2, request_head("https://a.slow.test/", "GET"));
  ASSERT_EQ(refused.kinds(), "ERROR") << refused.summary();
  EXPECT_EQ(refused.error_code(), "dns");
  EXPECT_EQ(refused.error_message(),
            "resolving a.slow.test: lookup not started: no thread could be started: Resource temporarily unavailable");

  ASSERT_EQ(std::remove(no_threads.c_str()), 0);
  const Exchange answered = host.run(3, request_head("https://b.slow.test/", "GET"));
  ASSERT_EQ(answered.kinds(), "ERROR") << answered.summary();
  EXPECT_EQ(answered.error_message(), "resolving b.slow.test: Name or service not known");

  // The lookup thread of "b" is still there: it takes "c", and "d", for which no second
  // thread can be started, waits for it.
  std::ofstream(no_threads).put('x');
  host.send(4, request_head("https://c.slow.test/", "GET"));
  host.send(5, request_head("https://d.slow.test/", "GET"));
  ASSERT_TRUE(host.wait({4, 5}, 10s));
  for (const auto& [id, name] : {std::pair{4u, "c"}, std::pair{5u, "d"}}) {
    const Exchange& ex = host.exchange(id);
    ASSERT_EQ(ex.kinds(), "ERROR") << ex.summary();
    EXPECT_EQ(ex.error_message(), "resolving " + std::string(name) + ".slow.test: Name or service not known");
  }
}

// A lookup that hangs holds up neither a cancel nor the end: the cancelled request's
// lookup finishes on its thread later, and the process ends without waiting for it.
TEST(EngineLookups, TheEndWaitsForNoLookupOfACancelledRequest) {
  TempDir dir;
  Preloaded quicdial({{"QUICDIAL_TEST_LOOKUP_DELAY_MS", "30000"}, {"QUICDIAL_TEST_LOOKUP_PEAK", dir.file("peak")}});
  Host& host = quicdial.host();
  host.send(1, request_head("https://a.slow.test/", "GET"));
  ASSERT_TRUE(poll_until([&] { return std::ifstream(dir.file("peak")).peek() == '1'; }, 10s)) << "no lookup began";
  host.cancel(1);
  const auto closed = Clock::now();
  host.child().close_stdin();
  EXPECT_EQ(host.child().wait_exit(10s), 0);
  EXPECT_LT(Clock::now() - closed, 5s);
  EXPECT_EQ(host.exchange(1).frame_count, 0u) << host.exchange(1).summary();
}

// ---- timeouts ----

TEST(EngineTimeouts, IdleTimeoutEndsAHangingRequest) {
  TestServer server;
  Host host;
  const auto start = Clock::now();
  const Exchange ex = host.run(1, local(server, "/hang", "GET", {{"idleTimeoutMs", 300}}), {}, 10s);
  const auto took = Clock::now() - start;
  EXPECT_EQ(ex.kinds(), "ERROR") << ex.summary();
  EXPECT_EQ(ex.error_code(), "idle-timeout") << ex.summary();
  EXPECT_EQ(ex.error_message().rfind("h3: ", 0), 0u) << ex.summary();
  EXPECT_LT(took, 3s);
}

// A closed port answers with an ICMP port-unreachable error, which the connected UDP
// socket reports: the attempt fails at once as refused. A bound socket that never reads
// answers nothing, so only the idle timeout ends the handshake.
TEST(EngineTimeouts, HandshakeWithoutAnswerFails) {
  SilentUdpSocket silent;
  ASSERT_NE(silent.port(), 0);
  const std::uint16_t closed = free_udp_port();
  ASSERT_NE(closed, 0);
  struct Case {
    const char* name;
    std::uint16_t port;
    std::vector<std::string> codes;
    Clock::duration within;
  } cases[] = {
      {"closed port", closed, {"connect-refused"}, 1s},
      {"silent port", silent.port(), {"connect-timeout"}, 10s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    const auto start = Clock::now();
    const Exchange ex = host.run(1,
                                 request_head("https://127.0.0.1:" + std::to_string(c.port) + "/", "GET",
                                              {{"insecure", true}, {"idleTimeoutMs", 300}}),
                                 {}, 15s);
    const auto took = Clock::now() - start;
    EXPECT_EQ(ex.kinds(), "ERROR") << ex.summary();
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), ex.error_code()), c.codes.end()) << ex.summary();
    EXPECT_EQ(ex.error_message().rfind("connect: ", 0), 0u) << ex.summary();
    EXPECT_LT(took, c.within);
  }
}

}  // namespace
}  // namespace quicdial::test
