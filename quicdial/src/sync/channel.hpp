// channel.hpp: a bounded first-in first-out queue with many senders and one receiver,
// for coroutines and plain threads alike.
//
// Why not asio::experimental::concurrent_channel (Asio 1.22): its close() ends the
// receiving side at once, dropping queued items, and a plain thread can use it only
// through asio::use_future, a promise per item. Measured with tests/tools/sync_bench
// (medians of 5 runs on a loaded 8-core machine): 4 coroutine producers to the writer
// thread, 64 slots, 26 000 items/s and 35 us CPU per item against 490 000 and 1.4 us
// here; the reader thread to a coroutine, 16 slots, 43 000 against 2 270 000. (Between
// coroutines alone, which quicdial does not do, the two are alike: 580 000 against
// 450 000.) Channel<T> closes for the receiver when the last Sender is gone and every
// queued item has been taken, and for the senders when the Receiver is gone.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "channel_state.hpp"
#include "completion.hpp"
#include "platform.hpp"

namespace quicdial {

template <class T>
class Channel;

// Sender: one sending handle. Copies count as further senders; the channel closes for
// the receiver once every copy is gone and the queue is drained.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : state_(o.state_) { add_ref(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // reset: drops this handle now.
  void reset() {
    if (!state_) return;
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    --state->senders;
    state->wake_closed_receiver_locked(lock);
  }

  explicit operator bool() const { return state_ != nullptr; }

  // async_send: waits for room, then queues `item`. Completes with success, or with
  // asio::error::broken_pipe when the receiver is gone (the item is dropped), or with
  // operation_aborted when cancelled while waiting (the item is dropped).
  template <class Token = asio::use_awaitable_t<>>
  auto async_send(T item, Token&& token = {}) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [state = state_](auto handler, T item) {
          std::unique_lock lock(state->mutex);
          if (!state->receiver_alive) {
            lock.unlock();
            detail::post_completion(std::move(handler), std::error_code(asio::error::broken_pipe));
            return;
          }
          if (state->queue.size() < state->capacity || state->receive_waiter) {
            state->deliver_locked(std::move(item), lock);
            detail::post_completion(std::move(handler), std::error_code{});
            return;
          }
          const auto id = ++state->next_id;
          detail::abort_on_cancel(handler, state, &detail::ChannelState<T>::pending_sends, id);
          state->pending_sends.push_back(
              {id, std::move(item), detail::AnyCompletion<std::error_code>(std::move(handler))});
          state->check_locked();
        },
        token, std::move(item));
  }

  // async_send_all: queues `items` in order, as one async_send each would, with one lock
  // and at most one wake-up of the receiver for all of them. Those that find no room wait
  // as pending sends (each still takes its own slot once room comes) and the operation
  // completes when the last has been queued. Completes with broken_pipe when the receiver
  // is gone (nothing is queued), or with operation_aborted when cancelled while waiting:
  // the items not yet queued are then dropped, the ones queued before stay. When the
  // receiver set a direct hand-over and sleeps, it is not woken: the queued items go
  // through the hand-over on this sender's executor once the handlers queued there have
  // run (Receiver::set_direct), together with what they queue meanwhile.
  template <class Token = asio::use_awaitable_t<>>
  auto async_send_all(std::vector<T> items, Token&& token = {}) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [state = state_](auto handler, std::vector<T> items) {
          std::unique_lock lock(state->mutex);
          if (!state->receiver_alive) {
            lock.unlock();
            detail::post_completion(std::move(handler), std::error_code(asio::error::broken_pipe));
            return;
          }
          // A waiting receive takes the first item (the queue is empty then); the rest
          // are queued while there is room, and what finds none waits as pending sends.
          std::size_t i = 0;
          detail::AnyCompletion<std::error_code, std::optional<T>> receive;
          std::optional<T> first;
          if (!items.empty() && state->receive_waiter) {
            receive = std::move(state->receive_waiter);
            first.emplace(std::move(items[0]));
            i = 1;
          }
          std::vector<detail::AnyCompletion<std::error_code>> released;
          for (;;) {
            for (; i < items.size() && state->queue.size() < state->capacity; ++i) {
              state->queue.push_back(std::move(items[i]));
            }
            // A full queue while the receiver sleeps: the direct hand-over takes what it
            // can now rather than leaving the rest of the batch to wait.
            if (i == items.size() || receive || !state->direct || !state->receiver_sleeping) break;
            if (state->take_direct_locked(released) == 0) break;
          }
          const bool all_queued = i == items.size();
          auto ex = asio::get_associated_executor(handler);
          if (!all_queued) state->push_pending_locked(items, i, ++state->next_id, std::move(handler));
          state->check_locked();
          state->unlock_after_send(lock, std::move(receive), std::move(first), ex);
          for (auto& done : released) done.complete({});
          if (all_queued) detail::post_completion(std::move(handler), std::error_code{});
        },
        token, std::move(items));
  }

  // try_send_all: async_send_all when it can finish at once: queues every item and
  // returns true when all of them find room (a waiting receive takes the first), with the
  // same wake-up or direct hand-over; the caller then needs no completion. Otherwise, and
  // when the receiver is gone, it queues nothing, leaves `items` as they were and returns
  // false. `ex` is the sender's executor, which runs the direct hand-over's flush.
  template <class Executor>
  bool try_send_all(std::vector<T>& items, const Executor& ex) {
    const auto& state = state_;
    std::unique_lock lock(state->mutex);
    if (!state->receiver_alive || items.empty()) return false;
    const bool receive_waits = static_cast<bool>(state->receive_waiter);
    if (state->queue.size() + items.size() - (receive_waits ? 1 : 0) > state->capacity) return false;
    std::size_t i = 0;
    detail::AnyCompletion<std::error_code, std::optional<T>> receive;
    std::optional<T> first;
    if (receive_waits) {
      receive = std::move(state->receive_waiter);
      first.emplace(std::move(items[0]));
      i = 1;
    }
    for (; i < items.size(); ++i) state->queue.push_back(std::move(items[i]));
    items.clear();
    state->check_locked();
    state->unlock_after_send(lock, std::move(receive), std::move(first), ex);
    return true;
  }

  // send_all_blocking: send_blocking for each of `items` in order, with one lock and one
  // wake-up of the receiver for all the items that find room together. Returns false when
  // the receiver is gone (the items not yet queued are dropped).
  bool send_all_blocking(std::vector<T>& items) {
    const auto& state = state_;
    std::unique_lock lock(state->mutex);
    for (std::size_t i = 0; i < items.size();) {
      if (!state->wait_for_room_locked(lock)) return false;
      // A waiting receive takes the first item (the queue is empty then).
      detail::AnyCompletion<std::error_code, std::optional<T>> receive = std::move(state->receive_waiter);
      std::optional<T> first;
      if (receive) first.emplace(std::move(items[i++]));
      while (i < items.size() && state->queue.size() < state->capacity) state->queue.push_back(std::move(items[i++]));
      state->check_locked();
      if (receive) {
        lock.unlock();
        receive.complete(std::error_code{}, std::move(first));
      } else {
        state->unlock_and_wake_receiver(lock);
      }
      lock.lock();
    }
    return true;
  }

  // room: how many items a send would hand over now without waiting (a waiting receive
  // counts as one). Only grows until the next send when this is the only sender.
  std::size_t room() const {
    std::lock_guard lock(state_->mutex);
    return state_->capacity - state_->queue.size() + (state_->receive_waiter ? 1 : 0);
  }

  // send_blocking: the same for a plain thread. Returns false when the receiver is gone.
  // A sender that found the queue full is woken once it has drained to half its
  // capacity (or a receive waits), not at every item taken.
  bool send_blocking(T item) {
    std::unique_lock lock(state_->mutex);
    if (!state_->wait_for_room_locked(lock)) return false;
    state_->deliver_locked(std::move(item), lock);
    return true;
  }

 private:
  friend class Channel<T>;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { add_ref(); }
  void add_ref() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Receiver: the one receiving handle. Dropping it closes the channel for the senders:
// queued and waiting items are dropped and every later send fails at once.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  void reset() {
    if (!state_) return;
    auto state = std::move(state_);
    std::list<typename detail::ChannelState<T>::PendingSend> sends;
    {
      std::unique_lock lock(state->mutex);
      state->receiver_alive = false;
      state->queue.clear();
      sends.swap(state->pending_sends);
      state->unlock_and_wake_senders(lock, state->senders_sleeping);
    }
    for (auto& s : sends) {
      if (s.done) s.done.complete(asio::error::broken_pipe);  // one completion per batch
    }
  }

  // async_receive: the next item, or std::nullopt once the channel is closed and drained.
  // Completes with operation_aborted when cancelled while waiting.
  template <class Token = asio::use_awaitable_t<>>
  auto async_receive(Token&& token = {}) {
    return asio::async_initiate<Token, void(std::error_code, std::optional<T>)>(
        [state = state_](auto handler) {
          using Done = detail::AnyCompletion<std::error_code, std::optional<T>>;
          std::unique_lock lock(state->mutex);
          if (!state->queue.empty()) {
            detail::AnyCompletion<std::error_code> released;
            T item = state->take_locked(released);
            state->unlock_after_take(lock);
            if (released) released.complete({});
            detail::post_completion(std::move(handler), std::error_code{}, std::optional<T>(std::move(item)));
            return;
          }
          if (state->closed_for_receiver()) {
            lock.unlock();
            Done(std::move(handler)).complete({}, std::nullopt);
            return;
          }
          assert(!state->receive_waiter);  // one receive at a time
          const auto id = ++state->next_id;
          std::weak_ptr<detail::ChannelState<T>> weak = state;
          detail::install_cancellation(handler, [weak, id] {
            auto s = weak.lock();
            if (!s) return;
            std::unique_lock l(s->mutex);
            if (s->receive_id != id || !s->receive_waiter) return;
            auto done = std::move(s->receive_waiter);
            l.unlock();
            done.complete(asio::error::operation_aborted, std::nullopt);
          });
          state->receive_id = id;
          state->receive_waiter = Done(std::move(handler));
          // Blocking senders may now hand their item straight to this receive.
          state->unlock_and_wake_senders(lock, state->senders_sleeping);
        },
        token);
  }

  // interrupt: completes a waiting async_receive with asio::error::timed_out, leaving
  // the channel as it is. Unlike cancellation it can never lose an item: an item is
  // either handed to the waiting receive or stays queued. Does nothing when no receive
  // waits.
  void interrupt() {
    std::unique_lock lock(state_->mutex);
    if (!state_->receive_waiter) return;
    auto done = std::move(state_->receive_waiter);
    lock.unlock();
    done.complete(asio::error::timed_out, std::nullopt);
  }

  // try_receive: the next item if one is queued now, without waiting (never the end of
  // the channel: that is for async_receive to report).
  std::optional<T> try_receive() {
    std::unique_lock lock(state_->mutex);
    return take_and_unlock(lock);
  }

  // receive_blocking: the same for a plain thread.
  std::optional<T> receive_blocking() {
    std::unique_lock lock(state_->mutex);
    state_->wait_for_item_locked(lock);
    return take_and_unlock(lock);
  }

  // set_direct: installs `direct`, a writer that works from a sender's thread while the
  // receiver sleeps, so that a batch of items costs no wake-up of the receiver. It is
  // called under the channel's lock with the queue, whose items the receiver holds none
  // of then; it may consume leading items as the receiver would (each consumed item is
  // then removed; a partly written one keeps its rest, changed in place) and returns how
  // many it consumed, or nothing once it never can (the receiver takes everything from
  // then on). Items keep their room in the channel until consumed, as with the receiver
  // itself, so back-pressure and order are the receiver's. It must not block and must
  // not use the channel. Call before the first item is sent.
  void set_direct(std::function<std::optional<std::size_t>(std::deque<T>&)> direct) {
    std::lock_guard lock(state_->mutex);
    assert(state_->queue.empty() && state_->pending_sends.empty());
    state_->direct = std::move(direct);
  }

  // peek_blocking: for a plain thread that handles several items per wake-up. Blocks
  // until an item is queued, then puts pointers to leading items into `out` (cleared
  // first), in queue order, while `more(item)` says so; `more` sees each item it takes,
  // and the first is taken whatever it says.
  // The items stay queued, and keep counting against the capacity, until pop() removes
  // them; senders only append and only the receiver removes, so the pointers stay valid
  // until then. Returns false, with `out` empty, once the channel is closed and drained.
  template <class More>
  bool peek_blocking(std::vector<const T*>& out, More&& more) {
    out.clear();
    std::unique_lock lock(state_->mutex);
    state_->wait_for_item_locked(lock);
    auto& queue = state_->queue;
    for (auto it = queue.begin(); it != queue.end() && (more(*it) || out.empty()); ++it) out.push_back(&*it);
    return !out.empty();
  }

  // pop: removes the `n` leading items (at most as many as the last peek_blocking
  // reported), refilling the queue from the oldest waiting sends. The removed items are
  // appended to `taken`, which the caller may reuse or drop.
  void pop(std::size_t n, std::vector<T>& taken) {
    std::vector<detail::AnyCompletion<std::error_code>> released;
    std::unique_lock lock(state_->mutex);
    assert(n <= state_->queue.size());
    for (std::size_t i = 0; i < n && !state_->queue.empty(); ++i) {
      detail::AnyCompletion<std::error_code> done;
      taken.push_back(state_->take_locked(done));
      if (done) released.push_back(std::move(done));
    }
    state_->unlock_after_take(lock);
    for (auto& done : released) done.complete({});
  }

 private:
  friend class Channel<T>;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  // take_and_unlock: the next item, if one is queued; unlocks either way.
  std::optional<T> take_and_unlock(std::unique_lock<std::mutex>& lock) {
    if (state_->queue.empty()) return std::nullopt;
    detail::AnyCompletion<std::error_code> released;
    T item = state_->take_locked(released);
    state_->unlock_after_take(lock);
    if (released) released.complete({});
    return item;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Channel: factory for a bounded channel of `capacity` items (a send finds room while
// fewer than `capacity` items are queued).
template <class T>
class Channel {
 public:
  static std::pair<Sender<T>, Receiver<T>> make(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
  }
};

}  // namespace quicdial
