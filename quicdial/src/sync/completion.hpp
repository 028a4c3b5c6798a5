// completion.hpp: the waiting machinery shared by Event and Channel: a type-erased
// completion handler, and the hook-up of Asio's per-operation cancellation.
//
// Every asynchronous wait built on it honours cancellation: a coroutine that is cancelled
// while it waits resumes with operation_aborted (and so stops at that wait). Completions
// are posted to the waiter's associated executor, never run inline under the waited-on
// object's mutex. Cancellation must be emitted from that same executor, as Asio requires
// for every cancellation slot.
//
// The cancellation is Asio's own (cancellation slots). AnyCompletion is ours because Asio
// 1.22 has no public type-erased handler (any_completion_handler came later) and
// std::function cannot hold a move-only one; its cost (one allocation, one post) is in
// Channel's and Event's figures. Asio's awaitable operators (a || b) are no substitute:
// they cancel the losing wait through the very slots that install_cancellation serves.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <cassert>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace quicdial {

// use_tuple: completion token that returns (error_code, values...) instead of throwing.
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

namespace detail {

// AnyCompletion: a move-only, type-erased completion handler of signature void(Args...),
// held by a waiter list until the awaited thing happens. complete() posts the handler to
// its associated executor and empties this; it may be called once.
template <class... Args>
class AnyCompletion {
 public:
  AnyCompletion() = default;
  template <class Handler>
  explicit AnyCompletion(Handler&& h)
      : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(h))) {}

  explicit operator bool() const { return impl_ != nullptr; }

  void complete(Args... args) {
    assert(impl_ && "AnyCompletion completed twice or never set");
    auto impl = std::move(impl_);
    impl->post(std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(Args... args) = 0;
  };
  template <class H>
  struct Impl final : Base {
    explicit Impl(H&& h) : handler(std::move(h)) {}
    explicit Impl(const H& h) : handler(h) {}
    void post(Args... args) override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
    }
    H handler;
  };
  std::unique_ptr<Base> impl_;
};

// post_completion: posts `handler` with `args` to its associated executor, as
// AnyCompletion::complete does, for a handler that completes at once (no type-erased
// copy is made for it).
template <class Handler, class... Args>
void post_completion(Handler&& handler, Args... args) {
  auto ex = asio::get_associated_executor(handler);
  asio::post(
      ex, [h = std::forward<Handler>(handler), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
}

// install_cancellation: when the handler has a connected cancellation slot, installs
// `on_cancel` in it. `on_cancel` runs on the thread that emits the signal.
template <class Handler, class F>
void install_cancellation(Handler& handler, F on_cancel) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([f = std::move(on_cancel)](asio::cancellation_type type) mutable {
      if (type != asio::cancellation_type::none) f();
    });
  }
}

// abort_on_cancel: when the handler can be cancelled, arranges that a cancellation
// removes the waiter `id` from `(state->*list)` and completes it with operation_aborted.
// A waiter that was completed in the meantime is no longer listed, so nothing happens.
template <class Handler, class State, class List>
void abort_on_cancel(Handler& handler, const std::shared_ptr<State>& state, List State::*list, std::uint64_t id) {
  install_cancellation(handler, [weak = std::weak_ptr<State>(state), list, id] {
    auto s = weak.lock();
    if (!s) return;
    std::unique_lock l(s->mutex);
    auto& waiters = (*s).*list;
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->id == id) {
        auto done = std::move(it->done);
        waiters.erase(it);
        l.unlock();
        done.complete(asio::error::operation_aborted);
        return;
      }
    }
  });
}

}  // namespace detail

}  // namespace quicdial
