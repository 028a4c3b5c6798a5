// event.hpp: a manual-reset event that coroutines and plain threads wait for.
//
// Why not Asio's idioms (Asio 1.22): a steady_timer that never expires is not safe to
// cancel from another thread (set() must post to the waiter's loop, and a flag must keep
// a set that comes before the wait), and a closed concurrent_channel has no blocking
// wait. Both are slower on a hand-off between two loops (tests/tools/sync_bench, medians
// of 5 runs): 225 000 and 183 000 hand-offs/s against 448 000 with Event.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>

#include "completion.hpp"

namespace quicdial {

// Event: set once, waited for by any number of coroutines and threads.
class Event {
 public:
  Event() : state_(std::make_shared<State>()) {}

  void set() {
    std::list<Waiter> waiters;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->set) return;
      state_->set = true;
      waiters.swap(state_->waiters);
    }
    state_->cv.notify_all();
    for (auto& w : waiters) w.done.complete(std::error_code{});
  }

  bool is_set() const {
    std::lock_guard lock(state_->mutex);
    return state_->set;
  }

  // async_wait: completes with success once the event is set, or operation_aborted when
  // cancelled first.
  template <class Token = asio::use_awaitable_t<>>
  auto async_wait(Token&& token = {}) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [state = state_](auto handler) {
          std::unique_lock lock(state->mutex);
          if (state->set) {
            lock.unlock();
            detail::post_completion(std::move(handler), std::error_code{});
            return;
          }
          const auto id = ++state->next_id;
          detail::abort_on_cancel(handler, state, &State::waiters, id);
          state->waiters.push_back(Waiter{id, detail::AnyCompletion<std::error_code>(std::move(handler))});
        },
        token);
  }

  // wait_blocking: blocks the calling thread until the event is set.
  void wait_blocking() const {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->set; });
  }

 private:
  struct Waiter {
    std::uint64_t id;
    detail::AnyCompletion<std::error_code> done;
  };
  struct State {
    mutable std::mutex mutex;
    std::condition_variable cv;
    bool set = false;
    std::uint64_t next_id = 0;
    std::list<Waiter> waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quicdial
