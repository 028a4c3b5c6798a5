// quic_peer.hpp: what the QuicConnection tests share: a gtlsserver peer on loopback (from
// ngtcp2's examples), the client configuration they connect with, a GET that collects a
// whole response, and the fixture that runs their coroutines on a multi-threaded loop.
#pragma once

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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quic_connection.hpp"
#include "request_stream.hpp"
#include "support/test_server.hpp"

extern char** environ;

namespace quicdial::test {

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

inline const Credentials& credentials() {
  static const Credentials creds;
  return creds;
}

inline const asio::ip::address kLoopback4 = asio::ip::make_address("127.0.0.1");

// free_udp_port: a UDP port of `address` that nobody uses right now.
inline std::uint16_t free_udp_port(const asio::ip::address& address = kLoopback4) {
  asio::io_context ctx;
  udp::socket s(ctx, udp::endpoint(address, 0));
  return s.local_endpoint().port();
}

inline bool udp_port_taken(const asio::ip::address& address, std::uint16_t port) {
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
inline std::shared_ptr<const ClientConfig> test_config(std::uint64_t idle_timeout_ms = 30000, bool insecure = true) {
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
inline asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>, std::string>> recv_data(
    RequestStream& stream, std::size_t headroom = 0) {
  auto got = co_await stream.recv_body();
  if (!got) co_return Err{std::move(got).error()};
  if (got->pieces.empty()) co_return std::optional<std::vector<std::uint8_t>>();
  std::vector<std::uint8_t> chunk;
  for (const auto& piece : got->pieces) {
    chunk.insert(chunk.end(), piece.begin() + static_cast<std::ptrdiff_t>(headroom), piece.end());
  }
  co_return std::optional<std::vector<std::uint8_t>>(std::move(chunk));
}

inline HttpRequest get(std::string path) { return HttpRequest{"GET", "https", "localhost", std::move(path), {}}; }

inline asio::awaitable<Fetched> fetch(std::shared_ptr<QuicConnection> conn, std::string path) {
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
  for (bool end = false; !end;) {
    auto chunk = co_await stream->recv_body();
    if (!chunk) {
      f.error = "recv_body: " + chunk.error();
      co_return f;
    }
    EXPECT_TRUE(chunk->end || !chunk->pieces.empty());
    for (const auto& piece : chunk->pieces) f.bytes += piece.size() - conn->body_layout().headroom;
    end = chunk->end;
    if (end) f.trailers = std::move(chunk->trailers);
  }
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

}  // namespace quicdial::test
