// quic_connection_test.cpp: QuicConnection and RequestStream against a real HTTP/3 peer
// on loopback: whole responses and their credit, request bodies, many streams, closing,
// and failures to connect (the waits that are cancelled and the exchange are in
// quic_connection_streams_test.cpp).
#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "classify.hpp"
#include "support/quic_peer.hpp"

namespace quicdial {
namespace {

using namespace test;

TEST_F(QuicConnectionTest, GetsWholeBodyWithoutTrailersOverBothFamilies) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    Peer peer({}, address);
    auto conn = connect(peer.endpoint(), test_config());
    // The socket is bound to the wildcard address of the remote's family.
    EXPECT_EQ(conn->local_endpoint().address().is_v6(), peer.endpoint().address().is_v6());
    EXPECT_TRUE(conn->local_endpoint().address().is_unspecified());
    EXPECT_NE(conn->local_endpoint().port(), 0);
    EXPECT_EQ(conn->remote_endpoint(), peer.endpoint());

    const auto f = run(fetch(conn, "/1000000"));
    EXPECT_EQ(f.error, "");
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.bytes, 1000000u);
    EXPECT_FALSE(f.trailers.has_value());
    EXPECT_FALSE(conn->finished());
    conn->close();
  }
}

TEST_F(QuicConnectionTest, GetsTrailersAfterBody) {
  Peer peer({"--send-trailers"});
  auto conn = connect(peer.endpoint(), test_config());
  const auto f = run(fetch(conn, "/5000"));
  EXPECT_EQ(f.error, "");
  EXPECT_EQ(f.bytes, 5000u);
  ASSERT_TRUE(f.trailers.has_value());
  ASSERT_EQ(f.trailers->size(), 1u);
  EXPECT_EQ(f.trailers->front().first, "x-ngtcp2-stream-id");
  EXPECT_EQ(f.trailers->front().second, "0");
  conn->close();
}

// A response that has arrived whole when its head is asked for comes with the head, body,
// end and trailers together; the credit of those bytes goes back when the stream is
// dropped: 20 such responses of 1 MB pass through a connection window of 15 MiB.
TEST_F(QuicConnectionTest, WholeResponseComesWithItsHeadAndGivesItsCreditBack) {
  Peer peer({"--send-trailers"});
  auto conn = connect(peer.endpoint(), test_config());
  struct Outcome {
    std::string error;
    int whole = 0;  // responses that came whole with their head
    std::size_t bytes = 0;
    bool trailers_each_time = true;
  };
  const auto got = run(
      [](std::shared_ptr<QuicConnection> conn) -> asio::awaitable<Outcome> {
        Outcome o;
        auto ex = co_await asio::this_coro::executor;
        // The wait lets the whole response arrive first (loopback); a slow machine gets
        // longer waits, so that 20 responses do come whole.
        auto delay = 50ms;
        for (int attempt = 0; attempt < 60 && o.whole < 20 && o.error.empty(); ++attempt) {
          auto stream = (co_await conn->open_request(get("/1000000"), true)).value();
          asio::steady_timer settle(ex, delay);
          co_await settle.async_wait(asio::use_awaitable);
          auto head = co_await stream->recv_response(true);
          if (!head) {
            o.error = head.error();
            break;
          }
          if (!head->whole_body) {  // not all in yet: dropped unread, not counted
            delay = std::min(delay * 2, std::chrono::milliseconds(1000));
            continue;
          }
          ++o.whole;
          EXPECT_TRUE(head->whole_body->end);
          for (const auto& piece : head->whole_body->pieces) o.bytes += piece.size() - conn->body_layout().headroom;
          o.trailers_each_time = o.trailers_each_time && head->whole_body->trailers.has_value();
        }
        co_return o;
      }(conn),
      30s);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.whole, 20);
  EXPECT_EQ(got.bytes, static_cast<std::size_t>(got.whole) * 1000000u);
  EXPECT_TRUE(got.trailers_each_time);
  // Without asking, the head comes alone and the body is read as before.
  const auto f = run(fetch(conn, "/5000"));
  EXPECT_EQ(f.error, "");
  EXPECT_EQ(f.bytes, 5000u);
  EXPECT_FALSE(conn->finished());
  conn->close();
}

// post: sends `body_bytes` bytes to `path`, then reads the response like fetch.
asio::awaitable<Fetched> post(std::shared_ptr<QuicConnection> conn, std::string path, std::size_t body_bytes) {
  Fetched f;
  HttpRequest req{"POST", "https", "localhost", std::move(path), {{"content-length", std::to_string(body_bytes)}}};
  auto stream = (co_await conn->open_request(req)).value();
  auto body = std::make_shared<const std::vector<std::uint8_t>>(body_bytes, std::uint8_t{'x'});
  if (auto sent = co_await stream->send_data(body); !sent) f.error = "send_data: " + sent.error();
  if (auto done = co_await stream->finish(); !done && f.error.empty()) f.error = "finish: " + done.error();
  auto head = co_await stream->recv_response();
  if (!head) {
    f.error = "recv_response: " + head.error();
    co_return f;
  }
  f.status = head->status;
  for (;;) {
    auto chunk = co_await recv_data(*stream);
    if (!chunk || !chunk.value()) break;
    f.bytes += chunk.value()->size();
  }
  co_return f;
}

TEST_F(QuicConnectionTest, SendsBodyLargerThanTheServersWindows) {
  // 3 MB against the server's 256 KiB stream and 1 MiB connection windows: the body
  // waits for credit several times and stays alive until acknowledged.
  for (const char* mode : {"", "--early-response"}) {
    SCOPED_TRACE(mode);
    Peer peer(std::string(mode).empty() ? std::vector<std::string>{} : std::vector<std::string>{mode});
    auto conn = connect(peer.endpoint(), test_config());
    const auto f = run(post(conn, "/777", 3'000'000));
    EXPECT_EQ(f.error, "");
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.bytes, 777u);
    conn->close();
  }
}

TEST_F(QuicConnectionTest, ServesFiftyConcurrentStreamsBeyondTheServersStreamLimit) {
  Peer peer({"--max-streams-bidi=10"});
  auto conn = connect(peer.endpoint(), test_config());
  std::vector<std::future<Fetched>> fetches;
  for (int i = 1; i <= 50; ++i) fetches.push_back(start(fetch(conn, "/" + std::to_string(i * 7919))));
  for (int i = 1; i <= 50; ++i) {
    ASSERT_EQ(fetches[i - 1].wait_for(20s), std::future_status::ready) << "request " << i;
    const auto f = fetches[i - 1].get();
    EXPECT_EQ(f.error, "") << "request " << i;
    EXPECT_EQ(f.bytes, static_cast<std::size_t>(i * 7919)) << "request " << i;
  }
  conn->close();
}

TEST_F(QuicConnectionTest, AbandonedDownloadsGiveTheirCreditBack) {
  // Each abandoned 20 MB download holds a whole stream window (1.25 MiB) received but
  // not credited; together they exceed the 15 MiB connection window, so a leak of
  // connection credit would stall the last request.
  Peer peer;
  auto conn = connect(peer.endpoint(), test_config());
  for (int i = 0; i < 12; ++i) {
    run([](std::shared_ptr<QuicConnection> conn) -> asio::awaitable<void> {
      auto opened = co_await conn->open_request(get("/20000000"));
      auto stream = opened.value();
      EXPECT_TRUE(co_await stream->finish());
      EXPECT_TRUE(co_await stream->recv_response());
      asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
      co_await pause.async_wait(asio::use_awaitable);  // the stream window fills meanwhile
      EXPECT_TRUE(co_await recv_data(*stream));
    }(conn));
  }
  const auto f = run(fetch(conn, "/2000000"), 10s);
  EXPECT_EQ(f.error, "");
  EXPECT_EQ(f.bytes, 2000000u);
  conn->close();
}

TEST_F(QuicConnectionTest, CloseFailsOpenStreamsAndLaterRequests) {
  Peer peer;
  auto conn = connect(peer.endpoint(), test_config());
  auto outcome = run([](std::shared_ptr<QuicConnection> conn) -> asio::awaitable<std::string> {
    auto stream = (co_await conn->open_request(get("/20000000"))).value();
    EXPECT_TRUE(co_await stream->finish());
    EXPECT_TRUE(co_await stream->recv_response());
    auto first = co_await recv_data(*stream);
    EXPECT_TRUE(first && first.value());
    conn->close();
    for (;;) {  // chunks received before the close may still come; then the failure
      auto chunk = co_await recv_data(*stream);
      if (!chunk) co_return chunk.error();
      if (!chunk.value()) co_return "end of body";
    }
  }(conn));
  EXPECT_EQ(outcome, "connection closed: done");
  EXPECT_TRUE(conn->finished());
  const auto later = run(fetch(conn, "/10"));
  EXPECT_EQ(later.error, "open_request: connection closed: done");
  conn->close();  // idempotent
}

TEST_F(QuicConnectionTest, HandshakeFailuresSayWhy) {
  // A port nobody listens on answers with ICMP port unreachable; a socket that never
  // answers leaves the handshake to the idle timeout; a server whose self-signed
  // certificate the client checks fails verification; a server without a common cipher
  // suite answers with a TLS alert.
  asio::io_context silent_ctx;
  udp::socket silent(silent_ctx, udp::endpoint(kLoopback4, 0));
  Peer peer;
  Peer chacha_only({"--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+CHACHA20-POLY1305"});
  RequestHead aes_only;
  aes_only.url = "https://localhost/";
  aes_only.insecure = true;
  aes_only.cipher_suites = std::vector<std::string>{"TLS_AES_128_GCM_SHA256"};
  struct Case {
    const char* name;
    udp::endpoint remote;
    std::shared_ptr<const ClientConfig> config;
    const char* expected;  // in the display text
    const char* code;      // that classify_error gives it at the stage "connect"
  } cases[] = {
      {"closed port", udp::endpoint(kLoopback4, free_udp_port()), test_config(), "refused", codes::connect_refused},
      {"silent peer", silent.local_endpoint(), test_config(300), "timed out", codes::connect_timeout},
      {"untrusted certificate", peer.endpoint(), test_config(30000, /*insecure=*/false), "certificate",
       codes::tls_verify},
      {"no common suite", chacha_only.endpoint(), build_client_config(aes_only).value(), "alert", codes::tls_handshake},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = QuicConnection::create(ctx_.get_executor(), c.remote, "localhost", c.config).value();
    const auto hs = run(conn->handshake(), 10s);
    ASSERT_FALSE(hs.ok());
    EXPECT_NE(hs.error().find(c.expected), std::string::npos) << hs.error();
    EXPECT_STREQ(classify_error(stage_connect, hs.error()).code, c.code) << hs.error();
    EXPECT_TRUE(conn->finished());
    const auto h3 = run(conn->start_h3());
    EXPECT_FALSE(h3.ok());
  }
}

TEST_F(QuicConnectionTest, HttpSetUpFailsWhenTheServerAllowsTooFewStreams) {
  // HTTP/3 needs three unidirectional streams: control, QPACK encoder and decoder.
  Peer peer({"--max-streams-uni=2"});
  auto conn = QuicConnection::create(ctx_.get_executor(), peer.endpoint(), "localhost", test_config()).value();
  ASSERT_TRUE(run(conn->handshake()).ok());
  const auto h3 = run(conn->start_h3());
  ASSERT_FALSE(h3.ok());
  EXPECT_NE(h3.error().find("STREAM_ID_BLOCKED"), std::string::npos) << h3.error();
  const auto f = run(fetch(conn, "/10"));
  EXPECT_EQ(f.error, "open_request: " + h3.error());
  conn->close();
}

TEST_F(QuicConnectionTest, CreateRefusesUnusableRemotes) {
  struct Case {
    udp::endpoint remote;
    const char* prefix;
  } cases[] = {
      {udp::endpoint(asio::ip::make_address("0.0.0.0"), 443), "dial: "},
      {udp::endpoint(asio::ip::make_address("::"), 443), "dial: "},
      {udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), "dial: "},
  };
  for (const auto& c : cases) {
    const auto made = QuicConnection::create(ctx_.get_executor(), c.remote, "localhost", test_config());
    ASSERT_FALSE(made.ok());
    EXPECT_STREQ(made.error().code, codes::bad_request);
    EXPECT_EQ(made.error().message.rfind(c.prefix, 0), 0u) << made.error().message;
  }
}

}  // namespace
}  // namespace quicdial
