// End-to-end tests of connection pooling, eviction and the single retry: the real quicdial
// binary against h3testserver, which numbers its connections in handshake order
// (/inspect "connection") and counts them (/connections).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_helpers.hpp"
#include "support/test_server.hpp"

namespace quicdial::test {
namespace {

using namespace std::chrono_literals;

// connection_of: the server's number for the connection that carried an /inspect request,
// -1 when the request did not succeed.
int connection_of(const Exchange& ex) {
  if (!ex.ended()) return -1;
  const Json j = Json::parse(ex.body(), nullptr, false);
  return j.is_object() && j.contains("connection") ? j["connection"].get<int>() : -1;
}

std::string url_for(const std::string& host, std::uint16_t port, std::string_view path) {
  return "https://" + host + ":" + std::to_string(port) + std::string(path);
}

// ---- sharing ----

TEST(EnginePool, SameOptionsShareOneConnection) {
  TestServer server;
  Host host;
  // Path, method, headers, body and authority are not part of the key.
  const Json base = {{"insecure", true}};
  Json with_headers = base;
  with_headers["headers"] = Json::array({{"x-a", "b"}});
  Json with_authority = base;
  with_authority["authority"] = "elsewhere.example";
  const Exchange a = host.run(1, request_head(server.url("/inspect"), "GET", base));
  const Exchange b = host.run(2, request_head(server.url("/inspect?q=1"), "POST", with_headers), "body");
  const Exchange c = host.run(3, request_head(server.url("/inspect"), "PUT", with_authority));
  ASSERT_NE(connection_of(a), -1) << a.summary();
  EXPECT_EQ(connection_of(b), connection_of(a)) << b.summary();
  EXPECT_EQ(connection_of(c), connection_of(a)) << c.summary();
  const Exchange count = host.run(4, request_head(server.url("/connections"), "GET", base));
  EXPECT_EQ(count.body(), "1") << count.summary();
}

// KeyCase: two requests to the same server whose keys differ in one field.
struct KeyCase {
  const char* field;
  const char* base_host;
  Json base;
  const char* variant_host;
  Json variant;
};

TEST(EnginePool, EachKeyFieldSeparatesConnections) {
  TestServer server;
  TempDir dir;
  const CertKey ca = make_ca(dir.path(), "quicdial test CA");
  const CertKey client = make_client_cert(dir.path(), ca, "quicdial-client");
  const Json cert = {{"certPem", client.cert_pem}, {"keyPem", client.key_pem}};
  const Json insecure = {{"insecure", true}};
  auto with = [&](Json extra) {
    extra["insecure"] = true;
    return extra;
  };
  const KeyCase cases[] = {
      {"host letter case", "localhost", with({{"connectAddress", "127.0.0.1"}}), "LOCALHOST",
       with({{"connectAddress", "127.0.0.1"}})},
      {"clientCert", "127.0.0.1", insecure, "127.0.0.1", with({{"clientCert", cert}})},
      {"connectAddress", "127.0.0.1", insecure, "127.0.0.1", with({{"connectAddress", "127.0.0.1"}})},
      {"cipherSuites order", "127.0.0.1",
       with({{"cipherSuites", {"TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"}}}), "127.0.0.1",
       with({{"cipherSuites", {"TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_128_GCM_SHA256"}}})},
      {"cipherSuites absent against the default list", "127.0.0.1", insecure, "127.0.0.1",
       with({{"cipherSuites", {"TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"}}})},
      {"idleTimeoutMs absent against 30000", "127.0.0.1", insecure, "127.0.0.1", with({{"idleTimeoutMs", 30000}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    Host host;
    const Json base = request_head(url_for(c.base_host, server.port(), "/inspect"), "GET", c.base);
    const Json variant = request_head(url_for(c.variant_host, server.port(), "/inspect"), "GET", c.variant);
    const Exchange first = host.run(1, base);
    const Exchange second = host.run(2, variant);
    const Exchange third = host.run(3, base);
    const Exchange fourth = host.run(4, variant);
    ASSERT_NE(connection_of(first), -1) << first.summary();
    ASSERT_NE(connection_of(second), -1) << second.summary();
    EXPECT_NE(connection_of(second), connection_of(first)) << "the variant reused the base connection";
    // Both keys stay pooled side by side.
    EXPECT_EQ(connection_of(third), connection_of(first)) << third.summary();
    EXPECT_EQ(connection_of(fourth), connection_of(second)) << fourth.summary();
  }
}

// Requests that all find the pool empty each dial; the first to finish pools its
// connection and the others serve their request alone.
TEST(EnginePool, ConcurrentFirstRequestsEachDialAndOnePools) {
  TestServer server;
  Host host;
  const Json head = request_head(server.url("/inspect"), "GET", {{"insecure", true}});
  host.send(1, head);
  host.send(2, head);
  ASSERT_TRUE(host.wait({1, 2}));
  const int a = connection_of(host.exchange(1));
  const int b = connection_of(host.exchange(2));
  ASSERT_NE(a, -1) << host.exchange(1).summary();
  ASSERT_NE(b, -1) << host.exchange(2).summary();
  EXPECT_NE(a, b);
  const int later = connection_of(host.run(3, head));
  EXPECT_TRUE(later == a || later == b) << "connection " << later;
  const Exchange count = host.run(4, request_head(server.url("/connections"), "GET", {{"insecure", true}}));
  EXPECT_EQ(count.body(), "2") << count.summary();
}

TEST(EnginePool, InsecureIsPartOfTheKey) {
  TestServer server;
  Host host;
  const Exchange unchecked = host.run(1, request_head(server.url("/inspect"), "GET", {{"insecure", true}}));
  ASSERT_TRUE(unchecked.ended()) << unchecked.summary();
  // The pooled connection skipped certificate checks; a checked request must not use it.
  const Exchange checked = host.run(2, request_head(server.url("/inspect"), "GET", {{"insecure", false}}));
  EXPECT_EQ(checked.error_code(), "tls-verify") << checked.summary();
}

TEST(EnginePool, PortIsPartOfTheKey) {
  TestServer a, b;
  {
    Host host;
    const Exchange to_a = host.run(1, request_head(a.url("/inspect"), "GET", {{"insecure", true}}));
    const Exchange to_b = host.run(2, request_head(b.url("/inspect"), "GET", {{"insecure", true}}));
    ASSERT_TRUE(to_a.ended()) << to_a.summary();
    ASSERT_TRUE(to_b.ended()) << to_b.summary();
  }
  // Had the second request gone over the first server's connection, b would have seen
  // only this second client's handshake.
  Host other;
  const Exchange count = other.run(1, request_head(b.url("/connections"), "GET", {{"insecure", true}}));
  EXPECT_EQ(count.body(), "2") << count.summary();
}

TEST(EnginePool, CaptureNetworkNeverPools) {
  TestServer server;
  Host host;
  const Json plain = request_head(server.url("/inspect"), "GET", {{"insecure", true}});
  const Json capture = request_head(server.url("/inspect"), "GET", {{"insecure", true}, {"captureNetwork", true}});
  const int pooled = connection_of(host.run(1, plain));
  const int first = connection_of(host.run(2, capture));
  const int second = connection_of(host.run(3, capture));
  const int again = connection_of(host.run(4, plain));
  ASSERT_NE(pooled, -1);
  ASSERT_NE(first, -1);
  ASSERT_NE(second, -1);
  EXPECT_NE(first, pooled);
  EXPECT_NE(second, pooled);
  EXPECT_NE(second, first);
  EXPECT_EQ(again, pooled) << "a capture request must leave the pool alone";
}

// ---- retry and eviction ----

// The server closes the pooled connection after /close-after-response. The next request
// finds the closed connection in the pool, fails before its head goes out, and is retried
// once on a fresh connection whatever its method; the fresh one replaces the evicted entry.
TEST(EngineRetry, ClosedPooledConnectionIsReplacedByOneRetry) {
  struct Case {
    const char* method;
    const char* body;
  } cases[] = {{"GET", ""}, {"POST", "payload"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    TestServer server;
    Host host;
    const Json opts = {{"insecure", true}};
    const Exchange bye = host.run(1, request_head(server.url("/close-after-response"), "GET", opts));
    ASSERT_TRUE(bye.ended()) << bye.summary();
    EXPECT_EQ(bye.body(), "bye");
    // The server's CONNECTION_CLOSE follows the acknowledgement; once it has reached
    // quicdial, the connection has ended and given back its socket.
    ASSERT_TRUE(poll_until([&] { return open_sockets(host.child().pid()) == 0; }, 10s))
        << "the connection closed by the server is still open";
    const Exchange retried = host.run(2, request_head(server.url("/inspect"), c.method, opts), c.body);
    ASSERT_TRUE(retried.ended()) << retried.summary();
    EXPECT_EQ(connection_of(retried), 2);
    // Later requests use the replacement, not the closed connection.
    const Exchange later = host.run(3, request_head(server.url("/inspect"), "GET", opts));
    EXPECT_EQ(connection_of(later), 2) << later.summary();
  }
}

// A failure after the head went out on a reused connection is retried only for GET, HEAD,
// PUT, DELETE, OPTIONS and TRACE (letter case ignored). /close-now produces it: the server
// closes the connection as soon as it has the request head, so every send on it fails once
// the head is out. A retry shows as one more handshake, counted by the connection number of
// the request that follows (the failed connection is evicted either way).
TEST(EngineRetry, FailureAfterTheHeadIsRetriedOnlyForIdempotentMethods) {
  struct Case {
    const char* method;
    const char* body;
    bool retried;
  } cases[] = {{"GET", "", true},    {"get", "", true},          {"PUT", "x", true},
               {"DELETE", "", true}, {"POST", "payload", false}, {"PATCH", "x", false}};
  TestServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Host host;
    const Json opts = {{"insecure", true}};
    const Exchange warm = host.run(1, request_head(server.url("/inspect"), "GET", opts));
    const int first = connection_of(warm);
    ASSERT_NE(first, -1) << warm.summary();
    const Exchange failed = host.run(2, request_head(server.url("/close-now"), c.method, opts), c.body);
    EXPECT_EQ(failed.kinds(), "ERROR") << failed.summary();
    const Exchange next = host.run(3, request_head(server.url("/inspect"), "GET", opts));
    ASSERT_NE(connection_of(next), -1) << next.summary();
    EXPECT_EQ(connection_of(next) - first, c.retried ? 2 : 1)
        << (c.retried ? "expected one retry on a fresh connection" : "expected no retry");
  }
}

// rss_anon_kib: the process's resident anonymous memory (RssAnon), in KiB; -1 unknown.
long rss_anon_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

TEST(EnginePool, ConnectionsThatEndedGiveTheirBuffersBackBeforeThePrune) {
  // 300 keys (idle timeouts of 1000 to 1299 ms), one connection each, each uploading
  // 200 KB (the answers are empty, so nothing waits for the host to read) so that its
  // packet buffers fill. Once all of them have idled out,
  // their entries wait for the prune (after 120 s without input), but their buffers must
  // be gone: the pages of them in use, 8 KiB a connection at the very least.
  TestServer server;
  Host host;
  constexpr std::uint32_t kKeys = 300;
  const std::string body(200000, 'b');
  for (std::uint32_t i = 1; i <= kKeys; ++i) {
    host.send(i, request_head(server.url("/status/200"), "POST", {{"insecure", true}, {"idleTimeoutMs", 999 + i}}),
              body);
  }
  std::vector<std::uint32_t> ids(kKeys);
  for (std::uint32_t i = 0; i < kKeys; ++i) ids[i] = i + 1;
  ASSERT_TRUE(host.wait(ids, 30s));
  for (std::uint32_t id : ids) ASSERT_TRUE(host.exchange(id).ended()) << host.exchange(id).summary();
  const int pid = host.child().pid();
  const long open_kib = rss_anon_kib(pid);
  ASSERT_GT(open_kib, 0);
  // Every connection has idled out once quicdial holds no socket; each gives its buffers
  // back as it ends.
  ASSERT_TRUE(poll_until([&] { return open_sockets(pid) == 0; }, 10s)) << open_sockets(pid) << " sockets still open";
  long ended_kib = -1;
  EXPECT_TRUE(poll_until(
      [&] {
        ended_kib = rss_anon_kib(pid);
        return ended_kib <= open_kib - long{kKeys} * 8;
      },
      2s))
      << "RssAnon " << open_kib << " KiB open, " << ended_kib << " KiB after the connections ended";
}

}  // namespace
}  // namespace quicdial::test
