// quic_connection_test.cpp: QuicConnection and RequestStream against a real HTTP/3 peer
// (gtlsserver from ngtcp2's examples) on loopback.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "classify.hpp"
#include "quic_connection.hpp"
#include "request_stream.hpp"
#include "support/test_server.hpp"

extern char** environ;

namespace quicdial {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

// Credentials: a certificate for "localhost" and its key, and an empty document root,
// made once per run for gtlsserver.
struct Credentials {
  test::TempDir dir{"quic_connection_test"};
  test::CertKey cert = test::make_server_cert(dir.path());
  std::filesystem::path docroot = std::filesystem::path(dir.path()) / "htdocs";
  Credentials() { std::filesystem::create_directory(docroot); }
};

const Credentials& credentials() {
  static const Credentials creds;
  return creds;
}

const asio::ip::address kLoopback4 = asio::ip::make_address("127.0.0.1");

// free_udp_port: a UDP port of `address` that nobody uses right now.
std::uint16_t free_udp_port(const asio::ip::address& address = kLoopback4) {
  asio::io_context ctx;
  udp::socket s(ctx, udp::endpoint(address, 0));
  return s.local_endpoint().port();
}

bool udp_port_taken(const asio::ip::address& address, std::uint16_t port) {
  asio::io_context ctx;
  udp::socket s(ctx, address.is_v6() ? udp::v6() : udp::v4());
  std::error_code ec;
  s.bind(udp::endpoint(address, port), ec);
  return ec == asio::error::address_in_use;
}

// Peer: a gtlsserver process on a free loopback port, stopped with the object.
class Peer {
 public:
  explicit Peer(std::vector<std::string> extra = {}, std::string address = "127.0.0.1")
      : address_(asio::ip::make_address(address)), port_(free_udp_port(address_)) {
    const auto& c = credentials();
    std::vector<std::string> args = {"gtlsserver", "-q", "-d", c.docroot.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    for (auto s : {address, std::to_string(port_), c.cert.key_path, c.cert.cert_path}) {
      args.push_back(s);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const int rv = posix_spawnp(&pid_, "gtlsserver", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rv != 0) throw std::runtime_error("cannot start gtlsserver");
    for (int i = 0; i < 500 && !udp_port_taken(address_, port_); ++i) std::this_thread::sleep_for(10ms);
  }
  ~Peer() {
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  udp::endpoint endpoint() const { return {address_, port_}; }
  void pause() { ::kill(pid_, SIGSTOP); }
  void resume() { ::kill(pid_, SIGCONT); }

 private:
  asio::ip::address address_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

// test_config: the client configuration of a head with `insecure` and `idle_timeout_ms`.
std::shared_ptr<const ClientConfig> test_config(std::uint64_t idle_timeout_ms = 30000, bool insecure = true) {
  RequestHead head;
  head.url = "https://localhost/";
  head.method = "GET";
  head.insecure = insecure;
  head.idle_timeout_ms = idle_timeout_ms;
  auto config = build_client_config(head);
  if (!config) throw std::runtime_error(config.error().message);
  return std::move(config).value();
}

// Fetched: what one GET brought back.
struct Fetched {
  std::uint16_t status = 0;
  HeaderFields headers;
  std::size_t bytes = 0;
  std::optional<HeaderFields> trailers;
  std::string error;  // first failure, empty on success
};

// recv_data: the next body chunk of `stream` (every byte received since the last call,
// at least one), or std::nullopt at the end of the body: recv_body's pieces copied into
// one buffer without their headroom.
asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>, std::string>> recv_data(RequestStream& stream,
                                                                                         std::size_t headroom = 0) {
  auto got = co_await stream.recv_body();
  if (!got) co_return Err{std::move(got).error()};
  if (got->pieces.empty()) co_return std::optional<std::vector<std::uint8_t>>();
  std::vector<std::uint8_t> chunk;
  for (const auto& piece : got->pieces) {
    chunk.insert(chunk.end(), piece.begin() + static_cast<std::ptrdiff_t>(headroom), piece.end());
  }
  co_return std::optional<std::vector<std::uint8_t>>(std::move(chunk));
}

HttpRequest get(std::string path) { return HttpRequest{"GET", "https", "localhost", std::move(path), {}}; }

asio::awaitable<Fetched> fetch(std::shared_ptr<QuicConnection> conn, std::string path) {
  Fetched f;
  auto opened = co_await conn->open_request(get(path));
  if (!opened) {
    f.error = "open_request: " + opened.error();
    co_return f;
  }
  auto stream = std::move(opened).value();
  if (auto done = co_await stream->finish(); !done) {
    f.error = "finish: " + done.error();
    co_return f;
  }
  auto head = co_await stream->recv_response();
  if (!head) {
    f.error = "recv_response: " + head.error();
    co_return f;
  }
  f.status = head->status;
  f.headers = head->headers;
  for (;;) {
    auto chunk = co_await recv_data(*stream);
    if (!chunk) {
      f.error = "recv_data: " + chunk.error();
      co_return f;
    }
    if (!chunk.value()) break;
    EXPECT_FALSE(chunk.value()->empty());
    f.bytes += chunk.value()->size();
  }
  auto trailers = co_await stream->recv_trailers();
  if (!trailers) {
    f.error = "recv_trailers: " + trailers.error();
    co_return f;
  }
  f.trailers = std::move(trailers).value();
  co_return f;
}

// deliver: runs `aw` and hands its outcome to `promise`.
template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> aw, std::shared_ptr<std::promise<T>> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(aw);
      promise->set_value();
    } else {
      promise->set_value(co_await std::move(aw));
    }
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}

class QuicConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  void TearDown() override {
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // start: runs `aw` on a strand of its own.
  template <class T>
  std::future<T> start(asio::awaitable<T> aw) {
    auto promise = std::make_shared<std::promise<T>>();
    auto fut = promise->get_future();
    asio::co_spawn(asio::make_strand(ctx_), deliver(std::move(aw), promise), asio::detached);
    return fut;
  }
  // run: start(aw) and wait for it, at most `limit`.
  template <class T>
  T run(asio::awaitable<T> aw, std::chrono::milliseconds limit = 20s) {
    auto fut = start(std::move(aw));
    if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
    return fut.get();
  }

  // expect_cancelled_promptly: runs `aw`, which must still be waiting after 200 ms, then
  // aborts it the way a request task is aborted (terminal cancellation emitted on its
  // strand) and expects it to end with operation_aborted within a second.
  void expect_cancelled_promptly(asio::awaitable<void> aw) {
    auto strand = asio::make_strand(ctx_);
    asio::cancellation_signal signal;
    // The outcome is read on the strand: the exception object is made and released on the
    // loop's thread alone (exception_ptr's reference count lives in the uninstrumented
    // C++ runtime, so ThreadSanitizer cannot see it order a hand-over between threads).
    std::promise<std::string> done;
    auto fut = done.get_future();
    asio::co_spawn(strand, std::move(aw), asio::bind_cancellation_slot(signal.slot(), [&done](std::exception_ptr e) {
                     if (!e) return done.set_value("the wait completed normally");
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::system_error& err) {
                       done.set_value(err.code() == asio::error::operation_aborted
                                          ? std::string()
                                          : std::string("ended with ") + err.what());
                     } catch (...) {
                       done.set_value("ended with another exception");
                     }
                   }));
    ASSERT_EQ(fut.wait_for(200ms), std::future_status::timeout) << "the wait ended by itself";
    asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(fut.wait_for(1s), std::future_status::ready) << "cancellation was not honoured";
    EXPECT_EQ(fut.get(), "");
  }

  // connect: a connection to `ep` that completed its handshake and HTTP/3 set-up.
  std::shared_ptr<QuicConnection> connect(const udp::endpoint& ep, std::shared_ptr<const ClientConfig> config) {
    auto made = QuicConnection::create(ctx_.get_executor(), ep, "localhost", std::move(config));
    if (!made) throw std::runtime_error(made.error().message);
    auto conn = std::move(made).value();
    auto hs = run(conn->handshake());
    if (!hs) throw std::runtime_error("handshake: " + hs.error());
    auto h3 = run(conn->start_h3());
    if (!h3) throw std::runtime_error("start_h3: " + h3.error());
    return conn;
  }

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ctx_);
  std::vector<std::thread> threads_;
};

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
          auto trailers = co_await stream->recv_trailers();  // still answers afterwards
          EXPECT_TRUE(trailers && trailers.value().has_value());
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
      if (got->head.status != 200 || !got->head.whole_body || !got->head.whole_body->end) co_return "no whole body";
      std::size_t bytes = 0;
      for (const auto& piece : got->head.whole_body->pieces) bytes += piece.size();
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
      {"/reset-after/3000", 30000, "recv_data: stream reset by peer with code H3_INTERNAL_ERROR (0x102)", codes::reset,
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
