// quic_connection_streams_test.cpp: QuicConnection's waits on a stream that are
// cancelled, its exchange of a request without body, heads that refer to the server's
// QPACK table, and how stream outcomes read to the classifier.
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

TEST_F(QuicConnectionTest, CancelledRecvDataEndsPromptlyAndOtherStreamsGoOn) {
  Peer peer;
  auto conn = connect(peer.endpoint(), test_config());
  auto stream = run([](std::shared_ptr<QuicConnection> conn) -> asio::awaitable<std::shared_ptr<RequestStream>> {
    auto stream = (co_await conn->open_request(get("/20000000"))).value();
    EXPECT_TRUE(co_await stream->finish());
    EXPECT_TRUE(co_await stream->recv_response());
    co_return stream;
  }(conn));
  peer.pause();  // no more body arrives: the reader below ends up waiting
  expect_cancelled_promptly([](std::shared_ptr<RequestStream> stream) -> asio::awaitable<void> {
    for (;;) {
      auto chunk = co_await recv_data(*stream);
      if (!chunk || !chunk.value()) co_return;
    }
  }(stream));
  stream.reset();  // resets the stream mid-body
  peer.resume();
  const auto f = run(fetch(conn, "/3000"));
  EXPECT_EQ(f.error, "");
  EXPECT_EQ(f.bytes, 3000u);
  EXPECT_FALSE(conn->finished());
  conn->close();
}

TEST_F(QuicConnectionTest, CancelledRecvResponseAndStreamCreditWaitsEndPromptly) {
  Peer peer({"--max-streams-bidi=1"});
  auto conn = connect(peer.endpoint(), test_config());
  // The server answers only once the request has ended, so this head never comes.
  auto open = (run(conn->open_request(get("/100")))).value();
  expect_cancelled_promptly(
      [](std::shared_ptr<RequestStream> s) -> asio::awaitable<void> { (void)co_await s->recv_response(); }(open));
  // The one stream the server allows is taken: a second request waits for credit.
  expect_cancelled_promptly([](std::shared_ptr<QuicConnection> conn) -> asio::awaitable<void> {
    (void)co_await conn->open_request(get("/200"));
  }(conn));
  open.reset();  // resetting the first stream gives its credit back
  const auto f = run(fetch(conn, "/300"));
  EXPECT_EQ(f.error, "");
  EXPECT_EQ(f.bytes, 300u);
  conn->close();
}

// exchange: a request without body and its response head in one step: each response
// comes whole with its head, also for requests that wait for stream credit. Cancelled
// while it waits for credit or for the head, it ends promptly, and the connection serves
// the next request.
TEST_F(QuicConnectionTest, ExchangeTakesWholeResponsesAndEndsPromptlyWhenCancelled) {
  const auto wait = [](std::shared_ptr<QuicConnection> conn, std::string path) -> asio::awaitable<void> {
    (void)co_await conn->exchange(get(std::move(path)));
  };
  {
    Peer peer({"--max-streams-bidi=5"});
    auto conn = connect(peer.endpoint(), test_config());
    const auto exchange = [](std::shared_ptr<QuicConnection> conn, std::size_t n) -> asio::awaitable<std::string> {
      auto got = co_await conn->exchange(get("/" + std::to_string(n)));
      if (!got) co_return "failed: " + got.error().text;
      if (got->head.status != 200) co_return "status " + std::to_string(got->head.status);
      // The body comes with the head when it had all arrived by then, else from recv_body.
      std::optional<BodyChunk> chunk = std::move(got->head.whole_body);
      std::size_t bytes = 0;
      for (;;) {
        if (!chunk) {
          auto more = co_await got->stream->recv_body();
          if (!more) co_return "recv_body: " + more.error();
          chunk = std::move(more).value();
        }
        for (const auto& piece : chunk->pieces) bytes += piece.size();
        if (chunk->end) break;
        chunk.reset();
      }
      co_return bytes == n ? "" : "bytes " + std::to_string(bytes);
    };
    std::vector<std::future<std::string>> done;
    for (std::size_t i = 1; i <= 30; ++i) done.push_back(start(exchange(conn, i * 101)));
    for (std::size_t i = 1; i <= 30; ++i) {
      ASSERT_EQ(done[i - 1].wait_for(20s), std::future_status::ready) << "request " << i;
      EXPECT_EQ(done[i - 1].get(), "") << "request " << i;
    }
    conn->close();
  }
  {
    // The one stream the server allows is held by a request that has not ended, so the
    // exchange waits for credit; once that stream is reset, the next exchange gets it.
    Peer peer({"--max-streams-bidi=1"});
    auto conn = connect(peer.endpoint(), test_config());
    auto open = run(conn->open_request(get("/100"))).value();
    expect_cancelled_promptly(wait(conn, "/200"));
    open.reset();
    auto got = run(conn->exchange(get("/300")), 10s);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->head.status, 200);
    conn->close();
  }
  // The server never answers /hang: the exchange waits for the head.
  test::TestServer server;
  auto conn = connect(udp::endpoint(asio::ip::make_address(server.addr()), server.port()), test_config());
  expect_cancelled_promptly(wait(conn, "/hang"));
  auto got = run(conn->exchange(get("/bytes/300")), 10s);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->head.status, 200);
  conn->close();
}

// exchange is the fast twin of open_request(req, true) + recv_response(true): for the
// same requests both give the same status, fields, whole body and trailers, or the same
// failure text.
TEST_F(QuicConnectionTest, ExchangeAndTheGeneralRoadGiveTheSameAnswers) {
  struct Answer {
    std::string error;
    int status = -1;
    HeaderFields headers;
    std::size_t body = 0;
    std::optional<HeaderFields> trailers;
  };
  const auto failed = [](std::string text) {
    Answer a;
    a.error = std::move(text);
    return a;
  };
  // finish: the answer of a road that gave `head` on `stream`: the body that came with
  // the head, then recv_body to the end.
  const auto finish = [](Result<ResponseHeadIn, std::string> head,
                         std::shared_ptr<RequestStream> stream) -> asio::awaitable<Answer> {
    Answer a;
    if (!head) {
      a.error = head.error();
      co_return a;
    }
    a.status = head->status;
    a.headers = head->headers;
    std::optional<BodyChunk> chunk = std::move(head->whole_body);
    for (;;) {
      if (!chunk) {
        auto got = co_await stream->recv_body();
        if (!got) {
          a.error = got.error();
          co_return a;
        }
        chunk = std::move(got).value();
      }
      for (const auto& piece : chunk->pieces) a.body += piece.size();
      if (chunk->end) {
        a.trailers = std::move(chunk->trailers);
        co_return a;
      }
      chunk.reset();
    }
  };
  test::TestServer server;
  auto conn = connect(udp::endpoint(asio::ip::make_address(server.addr()), server.port()), test_config());
  for (const char* path : {"/bytes/0", "/bytes/5000", "/bytes/300000", "/trailers", "/trailers-empty", "/dup-header",
                           "/status/503", "/reset-after/3000", "/refuse"}) {
    SCOPED_TRACE(path);
    const Answer fast = run([&]() -> asio::awaitable<Answer> {
      auto got = co_await conn->exchange(get(path));
      if (!got) co_return failed(got.error().text);
      co_return co_await finish(std::move(got->head), std::move(got->stream));
    }());
    const Answer general = run([&]() -> asio::awaitable<Answer> {
      auto opened = co_await conn->open_request(get(path), true);
      if (!opened) co_return failed(opened.error());
      auto stream = std::move(opened).value();
      co_return co_await finish(co_await stream->recv_response(true), stream);
    }());
    EXPECT_EQ(fast.error, general.error);
    EXPECT_EQ(fast.status, general.status);
    EXPECT_EQ(fast.headers, general.headers);
    EXPECT_EQ(fast.body, general.body);
    EXPECT_EQ(fast.trailers, general.trailers);
  }
  conn->close();
}

// The server's QPACK encoder may keep fields in its dynamic table and refer to them, and
// a head may wait for the table entries it refers to: hundreds of responses whose fields
// repeat, change and push older entries out of the 4 KiB table, forty at a time, each
// read back as the server sent it.
TEST_F(QuicConnectionTest, HeadsReferringToTheServersFieldTableReadAsSent) {
  test::TestServer server;
  auto conn = connect(udp::endpoint(asio::ip::make_address(server.addr()), server.port()), test_config());
  const auto echo = [](std::shared_ptr<QuicConnection> conn, std::string path) -> asio::awaitable<std::string> {
    auto got = co_await conn->exchange(get(path));
    if (!got) co_return "failed: " + got.error().text;
    std::string x_path, type;
    for (const auto& [name, value] : got->head.headers) {
      if (name == "x-path") x_path = value;
      if (name == "content-type") type = value;
    }
    if (x_path != path) co_return "x-path " + x_path;
    co_return type == "application/octet-stream" ? "" : "content-type " + type;
  };
  for (int round = 0; round < 8; ++round) {
    std::vector<std::future<std::string>> done;
    for (int i = 0; i < 40; ++i) {
      done.push_back(start(echo(conn, "/echo?round=" + std::to_string(round) + "&request=" + std::to_string(i) +
                                          std::string(static_cast<std::size_t>(i), 'x'))));
    }
    for (int i = 0; i < 40; ++i) {
      ASSERT_EQ(done[i].wait_for(20s), std::future_status::ready) << "round " << round << " request " << i;
      EXPECT_EQ(done[i].get(), "") << "round " << round << " request " << i;
    }
  }
  conn->close();
}

TEST_F(QuicConnectionTest, StreamOutcomesReadAsTheClassifierExpects) {
  test::TestServer server;
  const udp::endpoint ep(asio::ip::make_address(server.addr()), server.port());
  const HeaderFields dup_headers = {{"x-dup", "a"}, {"x-dup", "b"}, {"x-latin", "caf\xE9"}};
  struct Case {
    const char* path;
    std::uint64_t idle_ms;
    std::string error;  // expected failure ("" for none), as fetch reports it
    const char* code;   // classify_error's code for it at the stage "h3"
    std::size_t bytes;
    std::optional<HeaderFields> trailers;
    std::optional<HeaderFields> headers;  // checked when given
  } cases[] = {
      {"/reset-after/3000", 30000, "recv_body: stream reset by peer with code H3_INTERNAL_ERROR (0x102)", codes::reset,
       3000, std::nullopt, std::nullopt},
      {"/refuse", 30000, "recv_response: stream reset by peer with code H3_REQUEST_REJECTED (0x10b)", codes::reset, 0,
       std::nullopt, std::nullopt},
      {"/close-now", 30000,
       "recv_response: connection closed by peer: application error H3_NO_ERROR (0x100): close-now", codes::h3_protocol,
       0, std::nullopt, std::nullopt},
      {"/hang", 500, "recv_response: connection timed out", codes::idle_timeout, 0, std::nullopt, std::nullopt},
      {"/trailers-empty", 30000, "", nullptr, 16, HeaderFields{}, std::nullopt},
      {"/dup-header", 30000, "", nullptr, 0, std::nullopt, dup_headers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto conn = connect(ep, test_config(c.idle_ms));
    const auto f = run(fetch(conn, c.path));
    EXPECT_EQ(f.error, c.error);
    if (c.code) {
      const auto colon = f.error.find(": ");
      EXPECT_STREQ(classify_error(stage_h3, f.error.substr(colon + 2)).code, c.code);
    }
    EXPECT_EQ(f.bytes, c.bytes);
    if (c.error.empty()) {
      EXPECT_EQ(f.trailers, c.trailers);
    }
    if (c.headers) {
      HeaderFields x_headers;
      for (const auto& h : f.headers) {
        if (h.first.rfind("x-", 0) == 0) x_headers.push_back(h);
      }
      EXPECT_EQ(x_headers, *c.headers);
    }
    conn->close();
  }
}

}  // namespace
}  // namespace quicdial
