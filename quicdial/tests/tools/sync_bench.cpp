// sync_bench: measures quicdial's waiting primitives against Asio's own on the workloads
// quicdial gives them (measurements only, never a test). Each line is one run:
//
//   sync_bench [items] [rounds]
//
// hand-off     `items` 64-bit items from 4 producer coroutines, each on a request loop
//              of its own, to one consumer through a queue of 64 (the standard output's
//              channel): the consumer a coroutine on the main loop, then a plain thread.
// blocking-in  `items` items from one plain thread to a coroutine on the main loop
//              through a queue of 16 (the standard input's channel).
// event        `rounds` ping-pongs between coroutines on two loops, each side setting
//              an event the other waits for; the figure is the time per hand-off.
//
// Asio's side: asio::experimental::concurrent_channel, whose plain-thread side can only be
// an asynchronous operation with asio::use_future; for the event, a steady_timer that
// never expires and is cancelled on the waiter's loop, and a concurrent_channel that is
// closed. Figures: items (or hand-offs) per second, and CPU microseconds (user + system,
// all threads) per item.
#include <sys/resource.h>

#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel.hpp"
#include "event.hpp"

namespace quicdial {
namespace {

using Clock = std::chrono::steady_clock;
using AsioChannel = asio::experimental::concurrent_channel<void(std::error_code, std::uint64_t)>;

constexpr int kProducers = 4;

double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// Loops: a main loop and kProducers worker loops, each run by one thread, as Runtime has.
struct Loops {
  asio::io_context main{1};
  std::vector<std::unique_ptr<asio::io_context>> workers;
  Loops() {
    for (int i = 0; i < kProducers; ++i) workers.push_back(std::make_unique<asio::io_context>(1));
  }
  // run: runs every loop on a thread of its own (the main loop too, unless `main_here`)
  // until its work is done.
  void run(bool main_here = true) {
    std::vector<std::thread> threads;
    for (auto& w : workers) threads.emplace_back([&w] { w->run(); });
    if (main_here) main.run();
    for (auto& t : threads) t.join();
  }
};

// measure: runs `body` and prints one line.
void measure(const char* workload, const char* impl, double count, const std::function<void()>& body) {
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  body();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  std::printf("%-12s %-28s %12.0f /s %8.3f us CPU each\n", workload, impl, count / wall, cpu * 1e6 / count);
  std::fflush(stdout);
}

// --- hand-off: 4 producer coroutines, one consumer --------------------------------------

// spawn_producers: one coroutine per worker loop, each sending n / kProducers items.
void spawn_producers(Loops& loops, Sender<std::uint64_t> tx, std::uint64_t n) {
  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(
        *loops.workers[p],
        [s = tx, n]() mutable -> asio::awaitable<void> {
          for (std::uint64_t i = 0; i < n / kProducers; ++i) co_await s.async_send(i);
        },
        asio::detached);
  }
  tx.reset();
}
void spawn_producers(Loops& loops, AsioChannel& ch, std::uint64_t n) {
  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(
        *loops.workers[p],
        [&ch, n]() -> asio::awaitable<void> {
          for (std::uint64_t i = 0; i < n / kProducers; ++i)
            co_await ch.async_send(std::error_code{}, i, asio::use_awaitable);
        },
        asio::detached);
  }
}

void ours_to_coroutine(std::uint64_t n) {
  Loops loops;
  auto [tx, rx] = Channel<std::uint64_t>::make(64);
  spawn_producers(loops, std::move(tx), n);
  asio::co_spawn(
      loops.main,
      [r = std::move(rx)]() mutable -> asio::awaitable<void> {
        while (co_await r.async_receive()) {
        }
      },
      asio::detached);
  loops.run();
}

void asio_to_coroutine(std::uint64_t n) {
  Loops loops;
  AsioChannel ch(loops.main, 64);
  spawn_producers(loops, ch, n);
  asio::co_spawn(
      loops.main,
      [&ch, n]() -> asio::awaitable<void> {
        for (std::uint64_t i = 0; i < n / kProducers * kProducers; ++i) co_await ch.async_receive(asio::use_awaitable);
      },
      asio::detached);
  loops.run();
}

void ours_to_thread(std::uint64_t n) {
  Loops loops;
  auto [tx, rx] = Channel<std::uint64_t>::make(64);
  spawn_producers(loops, std::move(tx), n);
  std::thread consumer([r = std::move(rx)]() mutable {
    while (r.receive_blocking()) {
    }
  });
  loops.run(false);
  consumer.join();
}

void asio_to_thread(std::uint64_t n) {
  Loops loops;
  AsioChannel ch(loops.main, 64);
  spawn_producers(loops, ch, n);
  std::thread consumer([&ch, n] {
    for (std::uint64_t i = 0; i < n / kProducers * kProducers; ++i) ch.async_receive(asio::use_future).get();
  });
  loops.run(false);
  consumer.join();
}

// --- blocking-in: one plain thread to a coroutine ---------------------------------------

void ours_from_thread(std::uint64_t n) {
  Loops loops;
  auto [tx, rx] = Channel<std::uint64_t>::make(16);
  std::thread producer([s = std::move(tx), n]() mutable {
    for (std::uint64_t i = 0; i < n; ++i) s.send_blocking(i);
  });
  asio::co_spawn(
      loops.main,
      [r = std::move(rx)]() mutable -> asio::awaitable<void> {
        while (co_await r.async_receive()) {
        }
      },
      asio::detached);
  loops.main.run();
  producer.join();
}

void asio_from_thread(std::uint64_t n) {
  Loops loops;
  AsioChannel ch(loops.main, 16);
  std::thread producer([&ch, n] {
    for (std::uint64_t i = 0; i < n; ++i) ch.async_send(std::error_code{}, i, asio::use_future).get();
  });
  asio::co_spawn(
      loops.main,
      [&ch, n]() -> asio::awaitable<void> {
        for (std::uint64_t i = 0; i < n; ++i) co_await ch.async_receive(asio::use_awaitable);
      },
      asio::detached);
  loops.main.run();
  producer.join();
}

// --- event: ping-pong between two loops --------------------------------------------------

// TimerEvent: the steady_timer idiom. The timer never expires; set() cancels it on the
// waiter's loop (a timer is not safe to use from two threads), and a flag keeps a set
// that comes before the wait.
struct TimerEvent {
  explicit TimerEvent(asio::io_context& waiter) : timer(waiter, asio::steady_timer::time_point::max()) {}
  void set() {
    asio::post(timer.get_executor(), [this] {
      flag = true;
      timer.cancel();
    });
  }
  asio::awaitable<void> wait() {
    if (!flag) co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  asio::steady_timer timer;
  bool flag = false;  // touched only on the waiter's loop
};

// ChannelEvent: a closed concurrent_channel: close() is safe from any thread, wakes every
// waiting receive and fails every later one at once.
struct ChannelEvent {
  explicit ChannelEvent(asio::io_context& waiter) : ch(waiter) {}
  void set() { ch.close(); }
  asio::awaitable<void> wait() { co_await ch.async_receive(asio::experimental::as_tuple(asio::use_awaitable)); }
  asio::experimental::concurrent_channel<void(std::error_code, bool)> ch;
};

struct OurEvent {
  explicit OurEvent(asio::io_context&) {}
  void set() { ev.set(); }
  asio::awaitable<void> wait() { co_await ev.async_wait(); }
  Event ev;
};

template <class E>
void ping_pong(std::uint64_t rounds) {
  Loops loops;
  auto& a = loops.main;
  auto& b = *loops.workers[0];
  std::vector<std::unique_ptr<E>> ping, pong;  // ping[i] waited on a, pong[i] on b
  for (std::uint64_t i = 0; i < rounds; ++i) {
    ping.push_back(std::make_unique<E>(a));
    pong.push_back(std::make_unique<E>(b));
  }
  asio::co_spawn(
      a,
      [&]() -> asio::awaitable<void> {
        for (std::uint64_t i = 0; i < rounds; ++i) {
          co_await ping[i]->wait();
          pong[i]->set();
        }
      },
      asio::detached);
  asio::co_spawn(
      b,
      [&]() -> asio::awaitable<void> {
        for (std::uint64_t i = 0; i < rounds; ++i) {
          ping[i]->set();
          co_await pong[i]->wait();
        }
      },
      asio::detached);
  loops.run();
}

}  // namespace
}  // namespace quicdial

int main(int argc, char** argv) {
  using namespace quicdial;
  const std::uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::uint64_t rounds = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  const double items = static_cast<double>(n / kProducers * kProducers);
  measure("hand-off", "ours, coroutine consumer", items, [&] { ours_to_coroutine(n); });
  measure("hand-off", "asio, coroutine consumer", items, [&] { asio_to_coroutine(n); });
  measure("hand-off", "ours, thread consumer", items, [&] { ours_to_thread(n); });
  measure("hand-off", "asio, thread use_future", items, [&] { asio_to_thread(n); });
  measure("blocking-in", "ours, send_blocking", static_cast<double>(n), [&] { ours_from_thread(n); });
  measure("blocking-in", "asio, send use_future", static_cast<double>(n), [&] { asio_from_thread(n); });
  const double hops = 2.0 * static_cast<double>(rounds);
  measure("event", "ours, Event", hops, [&] { ping_pong<OurEvent>(rounds); });
  measure("event", "asio, steady_timer", hops, [&] { ping_pong<TimerEvent>(rounds); });
  measure("event", "asio, closed channel", hops, [&] { ping_pong<ChannelEvent>(rounds); });
  return 0;
}
