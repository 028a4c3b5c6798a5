// End-to-end tests of concurrent request streams: cancellation, many requests on one
// connection, stream resets and the end of input with requests in flight; the real
// quicdial binary against h3testserver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/engine_helpers.hpp"
#include "support/lossy_relay.hpp"
#include "support/test_server.hpp"

namespace quicdial::test {
namespace {

using namespace std::chrono_literals;

Json local(const TestServer& server, std::string_view path, std::string_view method = "GET") {
  return request_head(server.url(path), method, {{"insecure", true}});
}

int connection_of(const Exchange& ex) {
  if (!ex.ended()) return -1;
  const Json j = Json::parse(ex.body(), nullptr, false);
  return j.is_object() && j.contains("connection") ? j["connection"].get<int>() : -1;
}

TEST(EngineStreams, CancelStopsOneDownloadAndSparesTheOthers) {
  TestServer server;
  Host host;
  const int conn = connection_of(host.run(1, local(server, "/inspect")));
  ASSERT_NE(conn, -1);

  // 40 chunks 50 ms apart: about two seconds if nobody stops it.
  host.send(2, local(server, "/slow/40/1000/50"));
  host.send(3, local(server, "/slow/8/1000/50"));
  host.send(4, local(server, "/bytes/300000"));
  ASSERT_TRUE(host.pump_until([&] { return host.exchange(2).count(kResponseBody) >= 3; }, 10s))
      << host.exchange(2).summary();
  host.cancel(2);
  // The main loop handles frames in order: by the time this request is answered the
  // cancel has been handled, and whatever request 2 queued before it has been written.
  const Exchange marker = host.run(5, local(server, "/inspect"));
  EXPECT_EQ(connection_of(marker), conn) << "a cancel must not cost the pooled connection; " << marker.summary();
  const std::size_t frames_at_marker = host.exchange(2).frames.size();

  ASSERT_TRUE(host.wait({3, 4}, 10s));
  host.pump_until([] { return false; }, 500ms);  // ten more chunk intervals of request 2

  const Exchange& cancelled = host.exchange(2);
  EXPECT_EQ(cancelled.frames.size(), frames_at_marker) << "frames after the cancel: " << cancelled.summary();
  EXPECT_FALSE(cancelled.complete()) << cancelled.summary();
  EXPECT_TRUE(is_pattern(cancelled.body()));

  const Exchange& other = host.exchange(3);
  ASSERT_TRUE(other.ended()) << other.summary();
  EXPECT_EQ(other.body().size(), 8000u);
  EXPECT_TRUE(is_pattern(other.body()));
  const Exchange& bulk = host.exchange(4);
  ASSERT_TRUE(bulk.ended()) << bulk.summary();
  EXPECT_EQ(bulk.body().size(), 300000u);
  EXPECT_TRUE(is_pattern(bulk.body()));
}

TEST(EngineStreams, CancelWhileDiallingSendsNothing) {
  TestServer server;
  Host host;
  // Nothing answers on this port, so each dial waits for its idle timeout. Request 3 is
  // the uncancelled twin of request 1: once it has failed, request 1 would have too.
  SilentUdpSocket silent;
  ASSERT_NE(silent.port(), 0);
  const Json dead_end = request_head("https://127.0.0.1:" + std::to_string(silent.port()) + "/", "GET",
                                     {{"insecure", true}, {"idleTimeoutMs", 300}});
  host.send(1, dead_end);
  host.send(3, dead_end);
  host.cancel(1);
  const Exchange after = host.run(2, local(server, "/inspect"));
  EXPECT_TRUE(after.ended()) << after.summary();
  EXPECT_TRUE(host.wait({3}, 15s)) << host.exchange(3).summary();
  EXPECT_TRUE(host.exchange(3).failed()) << host.exchange(3).summary();
  host.pump_until([] { return false; }, 300ms);
  EXPECT_EQ(host.exchange(1).kinds(), "(no frames)");
}

// 100 requests sent together over one pooled connection all complete, also when the
// server grants fewer concurrent streams than that.
TEST(EngineStreams, HundredConcurrentRequestsOnThePooledConnection) {
  for (std::optional<std::uint64_t> streams : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{16}}) {
    SCOPED_TRACE(streams ? "server allows " + std::to_string(*streams) + " streams" : "server default streams");
    TestServerOptions options;
    options.max_streams_bidi = streams;
    TestServer server(options);
    Host host;
    // One request first, so that the others find the connection pooled (requests that
    // all find the pool empty would each dial).
    const int conn = connection_of(host.run(1, local(server, "/inspect")));
    ASSERT_NE(conn, -1);
    std::vector<std::uint32_t> ids;
    for (std::uint32_t id = 100; id < 200; ++id) {
      host.send(id, id % 2 ? local(server, "/inspect") : local(server, "/bytes/" + std::to_string(id * 100)));
      ids.push_back(id);
    }
    EXPECT_TRUE(host.wait(ids, 30s));
    for (std::uint32_t id : ids) {
      const Exchange& ex = host.exchange(id);
      ASSERT_TRUE(ex.ended()) << ex.summary();
      if (id % 2) {
        EXPECT_EQ(connection_of(ex), conn) << ex.summary();
      } else {
        EXPECT_EQ(ex.body().size(), id * 100u);
        EXPECT_TRUE(is_pattern(ex.body()));
      }
    }
  }
}

// A reset after the head is a relay failure: the frames already sent stay, REQUEST_ERROR
// "reset" follows instead of RESPONSE_END, and the pooled connection stays pooled.
TEST(EngineStreams, StreamResetAfterTheHeadIsReported) {
  TestServer server;
  Host host;
  const int conn = connection_of(host.run(1, local(server, "/inspect")));
  ASSERT_NE(conn, -1);
  std::uint32_t id = 10;
  for (std::size_t n : {0u, 1000u, 200000u}) {
    SCOPED_TRACE("/reset-after/" + std::to_string(n));
    const Exchange ex = host.run(id++, local(server, "/reset-after/" + std::to_string(n)));
    ASSERT_TRUE(ex.failed()) << ex.summary();
    EXPECT_FALSE(ex.ended()) << ex.summary();
    EXPECT_EQ(ex.frames.front().kind, kResponseHead) << ex.summary();
    EXPECT_EQ(ex.status(), 200);
    EXPECT_EQ(ex.frames.back().kind, kRequestError) << ex.summary();
    EXPECT_EQ(ex.count(kRequestError), 1u);
    EXPECT_EQ(ex.error_code(), "reset") << ex.summary();
    EXPECT_EQ(ex.error_message().rfind("h3: ", 0), 0u) << ex.summary();
    // The bytes that arrived before the reset are relayed unchanged.
    EXPECT_LE(ex.body().size(), n);
    EXPECT_TRUE(is_pattern(ex.body()));
    EXPECT_LE(ex.largest_body_frame(), 65536u);
    const Exchange next = host.run(id++, local(server, "/inspect"));
    EXPECT_EQ(connection_of(next), conn) << "a relay failure on a reused connection keeps it; " << next.summary();
  }
}

TEST(EngineStreams, RefusedRequestIsAnErrorAndQuicdialGoesOn) {
  TestServer server;
  Host host;
  for (std::uint32_t id : {1u, 3u}) {
    const Exchange ex = host.run(id, local(server, "/refuse"));
    EXPECT_EQ(ex.kinds(), "ERROR") << ex.summary();
    EXPECT_FALSE(ex.error_code().empty()) << ex.summary();
    const Exchange next = host.run(id + 1, local(server, "/inspect"));
    EXPECT_TRUE(next.ended()) << next.summary();
  }
  host.child().close_stdin();
  host.pump_until([] { return false; }, 5s);
  EXPECT_TRUE(host.output_ended());
  EXPECT_EQ(host.child().wait_exit(10s), 0) << host.child().stderr_text();
}

TEST(EngineStreams, UploadStoppedByTheServerFailsAtOnceAsReset) {
  // The server stops reading the request (STOP_SENDING) and then neither resets the
  // stream nor answers: with an error code the request fails at once, whatever the idle
  // timeout (0: none), also when the request can never be written again (a stream held
  // at its flow-control window). With H3_NO_ERROR the answer that follows is read. The
  // connection goes on serving either way. (An ngtcp2 server sends no STOP_SENDING once
  // it has the request's end, so a request small enough to arrive whole before the
  // server writes again cannot be stopped; the server then simply never answers.)
  TestServer server;
  Host host;
  const std::string rejected = "stream stopped by peer with code H3_REQUEST_REJECTED (0x10b)";
  const std::string cancelled = "stream stopped by peer with code H3_REQUEST_CANCELLED (0x10c)";
  struct Case {
    const char* path;
    std::size_t body;
    std::uint64_t idle_ms;
    std::string error;  // the expected message after "h3: "; empty: the answer is read
  } cases[] = {
      {"/stop-sending", 300000, 0, rejected},
      {"/stop-sending", 3000000, 0, rejected},
      {"/stop-sending", 300000, 30000, rejected},
      {"/stop-sending", 3000000, 30000, rejected},
      {"/stop-sending/267/held", 8000000, 0, rejected},
      {"/stop-sending/267/held", 8000000, 30000, rejected},
      {"/stop-sending/268/held", 8000000, 0, cancelled},
      {"/stop-sending/268/head", 60000, 0, cancelled},
      {"/stop-sending/268/head", 60000, 30000, cancelled},
      {"/stop-sending/256/head", 3000000, 0, ""},
      {"/stop-sending/256/held", 8000000, 30000, ""},
  };
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + ", " + std::to_string(c.body) + " bytes, idleTimeoutMs " +
                 std::to_string(c.idle_ms));
    Json head = local(server, c.path, "POST");
    head["idleTimeoutMs"] = c.idle_ms;
    const Exchange ex = host.run(id++, head, std::string(c.body, 's'), 5s);
    if (c.error.empty()) {
      EXPECT_TRUE(ex.ended()) << ex.summary();
      EXPECT_EQ(ex.status(), 200) << ex.summary();
      EXPECT_EQ(ex.body(), "answered without the rest\n") << ex.summary();
    } else {
      EXPECT_EQ(ex.kinds(), "ERROR") << ex.summary();
      EXPECT_EQ(ex.error_code(), "reset") << ex.summary();
      EXPECT_EQ(ex.error_message(), "h3: " + c.error) << ex.summary();
    }
    Json next = local(server, "/inspect");
    next["idleTimeoutMs"] = c.idle_ms;
    EXPECT_TRUE(host.run(id++, next).ended());
  }
}

TEST(EngineStreams, StopSendingAfterTheWholeRequestFailsItAtOnce) {
  // Through a relay that spreads the request's packets out (3 ms apart) and holds the
  // server's packets back 150 ms, the server stops reading as the head comes in, before
  // the rest has arrived, and its STOP_SENDING reaches quicdial only after the whole
  // request, end included, went out. The request fails at once with "reset" whatever
  // the idle timeout (0: none), and the connection goes on serving.
  TestServer server;
  RelayOptions options;
  options.up.spacing = 3ms;
  options.down.delay = 150ms;
  LossyRelay relay(server.port(), options);
  Host host;
  std::uint32_t id = 1;
  for (const std::uint64_t idle_ms : {0u, 30000u}) {
    for (const std::size_t body : {2500u, 8000u}) {
      SCOPED_TRACE(std::to_string(body) + " bytes, idleTimeoutMs " + std::to_string(idle_ms));
      Json head = request_head(relay.url("/stop-sending/268/head"), "POST", {{"insecure", true}});
      head["idleTimeoutMs"] = idle_ms;
      const auto started = std::chrono::steady_clock::now();
      const Exchange ex = host.run(id++, head, std::string(body, 's'), 10s);
      EXPECT_EQ(ex.kinds(), "ERROR") << ex.summary();
      EXPECT_EQ(ex.error_code(), "reset") << ex.summary();
      EXPECT_EQ(ex.error_message(), "h3: stream stopped by peer with code H3_REQUEST_CANCELLED (0x10c)");
      EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
      Json next = request_head(relay.url("/inspect"), "GET", {{"insecure", true}});
      next["idleTimeoutMs"] = idle_ms;
      EXPECT_TRUE(host.run(id++, next).ended());
    }
  }
}

TEST(EngineStreams, AServerThatStopsAtTheHeadEndsTheRequestWhateverItsSize) {
  // Straight to the server, where a small request arrives whole in one batch of
  // datagrams: every body size ends with "reset" at once, through STOP_SENDING or, when the
  // request's end came before that could go out, RESET_STREAM; also without idle timeout.
  TestServer server;
  Host host;
  std::uint32_t id = 1;
  for (const std::uint64_t idle_ms : {0u, 30000u}) {
    for (const std::size_t body : {0u, 1u, 100u, 1000u, 1300u, 10000u, 60000u}) {
      SCOPED_TRACE(std::to_string(body) + " bytes, idleTimeoutMs " + std::to_string(idle_ms));
      Json head = local(server, "/stop-sending/268/head", "POST");
      head["idleTimeoutMs"] = idle_ms;
      const auto started = std::chrono::steady_clock::now();
      const Exchange ex = host.run(id++, head, std::string(body, 's'), 10s);
      EXPECT_EQ(ex.kinds(), "ERROR") << ex.summary();
      EXPECT_EQ(ex.error_code(), "reset") << ex.summary();
      EXPECT_TRUE(ex.error_message().ends_with("by peer with code H3_REQUEST_CANCELLED (0x10c)")) << ex.summary();
      EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    }
  }
  EXPECT_TRUE(host.run(id, local(server, "/inspect")).ended());
}

TEST(EngineStreams, EndOfInputWaitsForRequestsInFlight) {
  TestServer server;
  Host host;
  host.send(1, local(server, "/slow/5/1000/100"));
  host.send(2, local(server, "/slow/3/5000/150"));
  host.send(3, local(server, "/bytes/200000"));
  host.send(4, local(server, "/echo", "POST"), std::string(100000, 'e'));
  host.child().close_stdin();
  host.pump_until([] { return false; }, 15s);
  EXPECT_TRUE(host.output_ended()) << "quicdial did not close its output";
  const std::pair<std::uint32_t, std::size_t> expected[] = {{1, 5000}, {2, 15000}, {3, 200000}, {4, 100000}};
  for (const auto& [id, size] : expected) {
    const Exchange& ex = host.exchange(id);
    ASSERT_TRUE(ex.ended()) << ex.summary();
    EXPECT_EQ(ex.body().size(), size) << ex.summary();
  }
  EXPECT_EQ(host.child().wait_exit(10s), 0) << host.child().stderr_text();
}

}  // namespace
}  // namespace quicdial::test
