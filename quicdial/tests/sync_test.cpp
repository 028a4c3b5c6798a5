#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "blocking_pool.hpp"
#include "channel.hpp"
#include "event.hpp"
#include "runtime.hpp"
#include "support/child.hpp"

namespace quicdial {
namespace {

using namespace std::chrono_literals;

// run: runs `body` as a coroutine on `threads` threads until it finishes.
template <class F>
void run(F body, int threads = 4) {
  asio::io_context ctx;
  bool finished = false;
  asio::co_spawn(asio::make_strand(ctx), body(ctx), [&](std::exception_ptr e) {
    finished = true;
    if (e) std::rethrow_exception(e);
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
  ctx.run();
  for (auto& t : pool) t.join();
  EXPECT_TRUE(finished);
}

TEST(Channel, QueuedItemsOutliveTheLastSender) {
  auto [tx, rx] = Channel<int>::make(4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx.send_blocking(i));
  tx.reset();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rx.receive_blocking(), i);
  EXPECT_EQ(rx.receive_blocking(), std::nullopt);
}

TEST(Channel, DroppedReceiverFailsSenders) {
  auto [tx, rx] = Channel<int>::make(1);
  ASSERT_TRUE(tx.send_blocking(1));
  run([&, &rx = rx](asio::io_context&) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The queue is full: this send waits until the receiver goes away.
    asio::steady_timer t(ex, 50ms);
    co_await t.async_wait(asio::use_awaitable);
    rx.reset();
    co_return;
  });
  EXPECT_FALSE(tx.send_blocking(2));
}

TEST(Channel, ManyProducersKeepPerProducerOrderAndLoseNothing) {
  auto [tx, rx] = Channel<std::pair<int, int>>::make(3);
  constexpr int producers = 8, items = 2000;
  std::vector<int> next(producers, 0);
  run([&, tx = std::move(tx), rx = std::move(rx)](asio::io_context& ctx) mutable -> asio::awaitable<void> {
    for (int p = 0; p < producers; ++p) {
      asio::co_spawn(
          asio::make_strand(ctx),
          [p, s = tx]() mutable -> asio::awaitable<void> {
            for (int i = 0; i < items; ++i) co_await s.async_send({p, i});
          },
          asio::detached);
    }
    tx.reset();
    int total = 0;
    while (auto item = co_await rx.async_receive()) {
      EXPECT_EQ(item->second, next[item->first]++);
      ++total;
    }
    EXPECT_EQ(total, producers * items);
  });
}

TEST(Channel, CancelledSendDropsOnlyItsItem) {
  auto [tx, rx] = Channel<int>::make(1);
  run([&, &tx = tx](asio::io_context&) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    co_await tx.async_send(1);
    asio::cancellation_signal sig;
    bool aborted = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto [ec] = co_await tx.async_send(2, use_tuple);
          aborted = ec == asio::error::operation_aborted;
        },
        asio::bind_cancellation_slot(sig.slot(), asio::detached));
    asio::steady_timer t(ex, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    sig.emit(asio::cancellation_type::terminal);
    co_await t.async_wait(use_tuple);
    t.expires_after(20ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_TRUE(aborted);
  });
  EXPECT_EQ(rx.receive_blocking(), 1);
  ASSERT_TRUE(tx.send_blocking(3));
  EXPECT_EQ(rx.receive_blocking(), 3);
}

TEST(Channel, InterruptNeverLosesAnItem) {
  auto [tx, rx] = Channel<int>::make(16);
  run([&, &tx = tx, &rx = rx](asio::io_context&) -> asio::awaitable<void> {
    std::thread producer([&] {
      for (int i = 0; i < 20000; ++i) tx.send_blocking(i);
      tx.reset();
    });
    int expect = 0;
    for (;;) {
      rx.interrupt();  // may hit the receive below or nothing at all
      auto [ec, item] = co_await rx.async_receive(use_tuple);
      if (ec == asio::error::timed_out) continue;
      if (!item) break;
      EXPECT_EQ(*item, expect++);
      if (expect % 7 == 0) rx.interrupt();
    }
    producer.join();
    EXPECT_EQ(expect, 20000);
  });
}

// async_send_all: items that find room are queued at once, the rest wait their turn as
// single sends would, ahead of later senders; the batch completes once its last item is
// queued. A receive already waiting gets the first item.
TEST(Channel, SendAllKeepsOrderAndWaitsForRoomItemByItem) {
  auto [tx, rx] = Channel<int>::make(3);
  std::vector<int> got;
  run([&, &tx = tx, &rx = rx](asio::io_context&) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    bool first_done = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto [ec, item] = co_await rx.async_receive(use_tuple);  // waits: nothing queued yet
          EXPECT_FALSE(ec);
          got.push_back(item.value());
          first_done = true;
        },
        asio::detached);
    asio::steady_timer t(ex, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    // 1 to the waiting receive, 2..4 queued, 5..8 pending.
    bool batch_done = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          std::vector<int> items{1, 2, 3, 4, 5, 6, 7, 8};  // named: GCC 12 rejects a braced temporary here
          auto [ec] = co_await tx.async_send_all(std::move(items), use_tuple);
          EXPECT_FALSE(ec);
          batch_done = true;
        },
        asio::detached);
    t.expires_after(20ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_TRUE(first_done);
    EXPECT_FALSE(batch_done);  // four items still wait for room
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { co_await tx.async_send(100); }, asio::detached);
    t.expires_after(20ms);
    co_await t.async_wait(asio::use_awaitable);
    for (int i = 0; i < 7; ++i) {
      auto item = co_await rx.async_receive();
      got.push_back(item.value());
    }
    t.expires_after(20ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_TRUE(batch_done);
    got.push_back((co_await rx.async_receive()).value());
  });
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 100}));
}

// send_all_blocking: a thread's batch goes in order; what finds no room waits for it, the
// receiver being woken for each part that does; a gone receiver ends the batch.
TEST(Channel, SendAllBlockingKeepsOrderAcrossWaitsForRoom) {
  auto [tx, rx] = Channel<int>::make(3);
  std::thread producer([tx = std::move(tx)]() mutable {
    std::vector<int> items(10);
    for (int i = 0; i < 10; ++i) items[static_cast<std::size_t>(i)] = i;
    EXPECT_TRUE(tx.send_all_blocking(items));
    std::vector<int> more(10);
    for (int i = 0; i < 10; ++i) more[static_cast<std::size_t>(i)] = 10 + i;
    // The receiver goes after taking 10..12: at most three more fit, the rest find it gone.
    EXPECT_FALSE(tx.send_all_blocking(more));
  });
  std::vector<int> got;
  for (int i = 0; i < 10; ++i) got.push_back(rx.receive_blocking().value());
  for (int i = 10; i <= 12; ++i) EXPECT_EQ(rx.receive_blocking(), i);
  rx.reset();
  producer.join();
  std::vector<int> want(10);
  for (int i = 0; i < 10; ++i) want[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(got, want);
}

// try_send_all: all or nothing, at once: a batch that fits (a waiting receive taking the
// first item) is queued in order; one that does not fit, or finds the receiver gone, is
// left whole with the caller and nothing is queued.
TEST(Channel, TrySendAllQueuesAWholeBatchOrNothing) {
  auto [tx, rx] = Channel<int>::make(3);
  std::vector<int> got;
  run(
      [&, &tx = tx, &rx = rx](asio::io_context&) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
              auto [ec, item] = co_await rx.async_receive(use_tuple);  // waits: nothing queued yet
              got.push_back(item.value());
            },
            asio::detached);
        asio::steady_timer t(ex, 20ms);
        co_await t.async_wait(asio::use_awaitable);
        std::vector<int> fits{1, 2, 3, 4};  // 1 to the waiting receive, three queued
        EXPECT_TRUE(tx.try_send_all(fits, ex));
        EXPECT_TRUE(fits.empty());
        std::vector<int> too_many{5};
        EXPECT_FALSE(tx.try_send_all(too_many, ex));
        EXPECT_EQ(too_many, std::vector<int>{5});
        t.expires_after(20ms);
        co_await t.async_wait(asio::use_awaitable);
        for (int i = 0; i < 3; ++i) got.push_back((co_await rx.async_receive()).value());
        EXPECT_TRUE(tx.try_send_all(too_many, ex));
        got.push_back((co_await rx.async_receive()).value());
        rx.reset();
        std::vector<int> orphaned{6};
        EXPECT_FALSE(tx.try_send_all(orphaned, ex));
        EXPECT_EQ(orphaned, std::vector<int>{6});
      },
      1);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
}

// A cancelled batch drops the items still waiting for room; the queued ones stay. A
// receiver that goes away fails a waiting batch once.
TEST(Channel, CancelledOrOrphanedSendAllEndsOnce) {
  {
    auto [tx, rx] = Channel<int>::make(2);
    run([&, &tx = tx](asio::io_context&) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::cancellation_signal sig;
      int completions = 0;
      std::error_code result;
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            std::vector<int> items{1, 2, 3, 4};  // named: GCC 12 rejects a braced temporary here
            auto [ec] = co_await tx.async_send_all(std::move(items), use_tuple);
            result = ec;
            ++completions;
          },
          asio::bind_cancellation_slot(sig.slot(), asio::detached));
      asio::steady_timer t(ex, 20ms);
      co_await t.async_wait(asio::use_awaitable);
      sig.emit(asio::cancellation_type::terminal);
      t.expires_after(20ms);
      co_await t.async_wait(asio::use_awaitable);
      EXPECT_EQ(completions, 1);
      EXPECT_EQ(result, asio::error::operation_aborted);
    });
    EXPECT_EQ(rx.receive_blocking(), 1);
    EXPECT_EQ(rx.receive_blocking(), 2);
    ASSERT_TRUE(tx.send_blocking(5));
    EXPECT_EQ(rx.receive_blocking(), 5);
  }
  {
    auto [tx, rx] = Channel<int>::make(1);
    run([&, &tx = tx, &rx = rx](asio::io_context&) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      int completions = 0;
      std::error_code result;
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            std::vector<int> items{1, 2, 3};  // named: GCC 12 rejects a braced temporary here
            auto [ec] = co_await tx.async_send_all(std::move(items), use_tuple);
            result = ec;
            ++completions;
          },
          asio::detached);
      asio::steady_timer t(ex, 20ms);
      co_await t.async_wait(asio::use_awaitable);
      rx.reset();
      t.expires_after(20ms);
      co_await t.async_wait(asio::use_awaitable);
      EXPECT_EQ(completions, 1);
      EXPECT_EQ(result, asio::error::broken_pipe);
    });
  }
}

TEST(Event, WakesCoroutinesAndThreads) {
  Event ev;
  std::thread waiter([&] { ev.wait_blocking(); });
  run([&](asio::io_context& ctx) -> asio::awaitable<void> {
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer t(ctx, 20ms);
          co_await t.async_wait(asio::use_awaitable);
          ev.set();
        },
        asio::detached);
    co_await ev.async_wait();
    EXPECT_TRUE(ev.is_set());
    co_await ev.async_wait();  // already set: completes at once
  });
  waiter.join();
}

// runs_alone_here: true exactly on the thread that runs that Runtime loop, while it runs
// it; an io_context run by other means never counts, whatever thread runs it.
TEST(Runtime, RunsAloneHereOnlyOnTheLoopsOwnThread) {
  Runtime rt(2);
  std::promise<std::vector<bool>> seen;
  asio::post(rt.loop(0), [&] {
    seen.set_value({runs_alone_here(rt.loop(0)), runs_alone_here(rt.loop(1)), runs_alone_here(rt.main_loop())});
    rt.stop();
  });
  EXPECT_FALSE(runs_alone_here(rt.loop(0)));
  rt.run();
  EXPECT_EQ(seen.get_future().get(), (std::vector<bool>{true, false, false}));
  asio::io_context other;
  bool inside = true;
  asio::post(other, [&] { inside = runs_alone_here(other); });
  other.run();
  EXPECT_FALSE(inside);
}

// Gate: jobs that block until the test opens it, counting how many wait at once. Jobs
// share it, so that a job still finishing on its thread never outlives it.
struct Gate : std::enable_shared_from_this<Gate> {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int inside = 0, peak = 0, passed = 0, abandoned = 0;

  BlockingPool::Job job() {
    return [self = shared_from_this()](bool run) {
      std::unique_lock lock(self->mutex);
      if (!run) {
        ++self->abandoned;
        self->cv.notify_all();
        return;
      }
      self->peak = std::max(self->peak, ++self->inside);
      self->cv.notify_all();
      self->cv.wait(lock, [&] { return self->open; });
      --self->inside;
      ++self->passed;
      self->cv.notify_all();
    };
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
  // wait_for: whether `condition` (read under the lock) holds within 10 s.
  bool wait_for(const std::function<bool()>& condition) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, condition);
  }
};

// Jobs beyond the thread bound wait in the queue and run as threads come free; beyond
// the queue bound they are refused at once, uncalled.
TEST(BlockingPool, RunsAtMostItsThreadsAndQueuesUpToItsBound) {
  auto gate = std::make_shared<Gate>();
  BlockingPool pool({4, 20, 10s});
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(pool.submit(gate->job())) << i;
  const auto refused = pool.submit(gate->job());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "too many blocking calls waiting (20)");
  ASSERT_TRUE(gate->wait_for([&] { return gate->inside == 4; }));
  EXPECT_EQ(pool.threads(), 4u);
  gate->release();
  ASSERT_TRUE(gate->wait_for([&] { return gate->passed == 24; }));
  EXPECT_EQ(gate->peak, 4);
  EXPECT_EQ(pool.threads(), 4u);  // idle, kept for later jobs
  // The queue has room again.
  auto later = std::make_shared<Gate>();
  later->release();
  ASSERT_TRUE(pool.submit(later->job()));
  ASSERT_TRUE(later->wait_for([&] { return later->passed == 1; }));
}

// Idle threads end after the keep-alive, and a later job starts a new one.
TEST(BlockingPool, IdleThreadsEndAndComeBack) {
  auto gate = std::make_shared<Gate>();
  gate->release();
  BlockingPool pool({2, 0, 20ms});
  ASSERT_TRUE(pool.submit(gate->job()));
  ASSERT_TRUE(pool.submit(gate->job()));
  ASSERT_TRUE(gate->wait_for([&] { return gate->passed == 2; }));
  EXPECT_TRUE(test::poll_until([&] { return pool.threads() == 0; }, 10s));
  ASSERT_TRUE(pool.submit(gate->job()));
  ASSERT_TRUE(gate->wait_for([&] { return gate->passed == 3; }));
}

// Destroying the pool waits for no running job (a lookup may hang for long): queued jobs
// are called with false at once, the running one finishes on its thread later->
TEST(BlockingPool, DestructionAbandonsQueuedJobsAndWaitsForNoRunningOne) {
  auto gate = std::make_shared<Gate>();
  auto pool = std::make_unique<BlockingPool>(BlockingPool::Limits{1, 2, 10s});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool->submit(gate->job()));
  ASSERT_TRUE(gate->wait_for([&] { return gate->inside == 1; }));
  pool.reset();  // returns while the first job is still blocked
  {
    std::lock_guard lock(gate->mutex);
    EXPECT_EQ(gate->abandoned, 2);
    EXPECT_EQ(gate->inside, 1);
  }
  gate->release();
  EXPECT_TRUE(gate->wait_for([&] { return gate->passed == 1; }));
}

}  // namespace
}  // namespace quicdial
