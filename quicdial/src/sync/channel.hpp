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

#include "completion.hpp"
#include "platform.hpp"

namespace quicdial {

template <class T>
class Channel;

namespace detail {

// ChannelState: the shared state of one Channel. Invariants (check_locked asserts them):
// `queue.size() <= capacity`; `pending_sends` is non-empty only while the queue is full
// (an item taken from a full queue is replaced at once by the oldest pending send); an
// asynchronous receive waits only while the queue is empty, and at most one at a time.
template <class T>
struct ChannelState : std::enable_shared_from_this<ChannelState<T>> {
  explicit ChannelState(std::size_t cap) : capacity(cap) { assert(cap > 0); }

  struct PendingSend {
    std::uint64_t id;
    T item;
    AnyCompletion<std::error_code> done;
  };

  std::mutex mutex;
  // A blocking receiver sleeps on `receiver_word` (platform::wait_on_word) with
  // `receiver_sleeping` set; a sender that makes an item available or closes the channel
  // and finds it set clears it, bumps the word and wakes the receiver. So a wake costs a
  // system call only when the receiver really sleeps, and the woken receiver does not
  // contend for the channel's mutex. Blocking senders that wait for room sleep the same
  // way on `sender_word` with `senders_sleeping` set (a condition variable would mark the
  // mutex contended after every wait, and its owner would then make a system call at
  // every unlock).
  bool receiver_sleeping = false;
  std::atomic<std::uint32_t> receiver_word{0};
  bool senders_sleeping = false;
  std::atomic<std::uint32_t> sender_word{0};
  const std::size_t capacity;
  std::deque<T> queue;
  std::list<PendingSend> pending_sends;
  std::size_t senders = 0;  // live Sender handles
  bool receiver_alive = true;
  std::uint64_t next_id = 0;
  // direct: set by the receiver before any item is sent (see Receiver::set_direct);
  // dropped once it answers that it can never take items.
  std::function<std::optional<std::size_t>(std::deque<T>&)> direct;
  bool flush_posted = false;  // a flush_direct is queued on some sender's executor
  // The one asynchronous receive in progress, if any.
  std::uint64_t receive_id = 0;
  AnyCompletion<std::error_code, std::optional<T>> receive_waiter;

  bool closed_for_receiver() const { return senders == 0 && queue.empty() && pending_sends.empty(); }

  // check_locked: asserts the invariants above (constant time; compiled out with NDEBUG).
  void check_locked() const {
    assert(queue.size() <= capacity);
    assert(pending_sends.empty() || queue.size() == capacity);
    assert(!receive_waiter || queue.empty());
  }

  // take_locked: the next item, refilling the queue from the oldest pending send.
  // Returns the completion of that send, to be completed after unlocking.
  T take_locked(AnyCompletion<std::error_code>& released) {
    T item = std::move(queue.front());
    queue.pop_front();
    if (!pending_sends.empty()) {
      queue.push_back(std::move(pending_sends.front().item));
      released = std::move(pending_sends.front().done);
      pending_sends.pop_front();
    }
    check_locked();
    return item;
  }

  // unlock_after_take: unlocks after the receiver took items, and wakes the blocking
  // senders once the queue has drained to half its capacity or less: a woken sender then
  // queues several items per wake-up instead of one, while the receiver still has the
  // other half to work on.
  void unlock_after_take(std::unique_lock<std::mutex>& lock) {
    const bool wake = senders_sleeping && queue.size() <= capacity / 2;
    unlock_and_wake_senders(lock, wake);
  }

  // unlock_and_wake_senders: unlocks, and with `wake` wakes the sleeping blocking
  // senders (`wake` may only be true while senders_sleeping is).
  void unlock_and_wake_senders(std::unique_lock<std::mutex>& lock, bool wake) {
    if (wake) senders_sleeping = false;
    lock.unlock();
    if (wake) {
      sender_word.fetch_add(1, std::memory_order_release);
      platform::wake_word_waiters(sender_word);
    }
  }

  // wait_for_room_locked: for a blocking sender: returns, locked, once an item can be
  // handed over (room in the queue, or a receive waiting): true; or false once the
  // receiver is gone.
  bool wait_for_room_locked(std::unique_lock<std::mutex>& lock) {
    while (receiver_alive && queue.size() >= capacity && !receive_waiter) {
      senders_sleeping = true;
      const std::uint32_t seen = sender_word.load(std::memory_order_relaxed);
      lock.unlock();
      platform::wait_on_word(sender_word, seen);
      lock.lock();
    }
    return receiver_alive;
  }

  // wait_for_item_locked: for a blocking receiver: returns, locked, once an item is
  // queued or the channel is closed for the receiver.
  void wait_for_item_locked(std::unique_lock<std::mutex>& lock) {
    while (queue.empty() && !closed_for_receiver()) {
      receiver_sleeping = true;
      const std::uint32_t seen = receiver_word.load(std::memory_order_relaxed);
      lock.unlock();
      platform::wait_on_word(receiver_word, seen);
      lock.lock();
    }
    receiver_sleeping = false;
  }

  // unlock_and_wake_receiver: unlocks, and wakes the blocking receiver if it sleeps.
  void unlock_and_wake_receiver(std::unique_lock<std::mutex>& lock) {
    const bool wake = std::exchange(receiver_sleeping, false);
    lock.unlock();
    if (wake) {
      receiver_word.fetch_add(1, std::memory_order_release);
      platform::wake_word_waiters(receiver_word);
    }
  }

  // deliver_locked: hands `item` to a waiting asynchronous receiver, or queues it.
  // Precondition: queue.size() < capacity or a receiver is waiting.
  void deliver_locked(T item, std::unique_lock<std::mutex>& lock) {
    assert(queue.size() < capacity || receive_waiter);
    if (receive_waiter) {
      auto done = std::move(receive_waiter);
      lock.unlock();
      done.complete(std::error_code{}, std::optional<T>(std::move(item)));
      return;
    }
    queue.push_back(std::move(item));
    check_locked();
    unlock_and_wake_receiver(lock);
  }

  // push_pending_locked: queues items[from..] as pending sends of one batch `id`; the
  // last carries the batch's completion. Cancelling the batch drops all of them that are
  // still pending.
  template <class Handler>
  void push_pending_locked(std::vector<T>& items, std::size_t from, std::uint64_t id, Handler&& handler) {
    std::weak_ptr<ChannelState> weak = this->weak_from_this();
    install_cancellation(handler, [weak, id] {
      auto s = weak.lock();
      if (!s) return;
      AnyCompletion<std::error_code> done;
      {
        std::lock_guard l(s->mutex);
        for (auto it = s->pending_sends.begin(); it != s->pending_sends.end();) {
          if (it->id != id) {
            ++it;
            continue;
          }
          if (it->done) done = std::move(it->done);
          it = s->pending_sends.erase(it);
        }
      }
      if (done) done.complete(asio::error::operation_aborted);
    });
    for (std::size_t k = from; k < items.size(); ++k) {
      pending_sends.push_back({id, std::move(items[k]), {}});
    }
    pending_sends.back().done = AnyCompletion<std::error_code>(std::forward<Handler>(handler));
  }

  // take_direct_locked: lets `direct` take leading queued items, which the receiver must
  // not hold (it sleeps); the completions of the pending sends that moved up into the
  // freed room go to `released`, to be completed after unlocking. Returns the count taken.
  std::size_t take_direct_locked(std::vector<AnyCompletion<std::error_code>>& released) {
    if (!direct) return 0;
    const std::optional<std::size_t> taken = direct(queue);
    if (!taken) direct = nullptr;
    std::size_t n = 0;
    for (; n < taken.value_or(0) && !queue.empty(); ++n) {
      AnyCompletion<std::error_code> done;
      (void)take_locked(done);
      if (done) released.push_back(std::move(done));
    }
    return n;
  }

  // flush_direct: runs on a sender's executor after async_send_all queued items without
  // waking the sleeping receiver: while it still sleeps, and so holds no item, `direct`
  // takes leading queued items as the receiver would, in queue order; the receiver is
  // woken only for what it leaves. Taken items free their room as the receiver's would.
  void flush_direct() {
    std::unique_lock lock(mutex);
    flush_posted = false;
    if (!receiver_sleeping) {
      lock.unlock();  // the receiver is awake and takes the items itself
      return;
    }
    std::vector<AnyCompletion<std::error_code>> released;
    (void)take_direct_locked(released);
    const bool wake_senders = senders_sleeping && queue.size() <= capacity / 2;
    if (wake_senders) senders_sleeping = false;
    // The receiver is woken for what is left, and also when the last sender went while
    // this flush was queued: the channel is then closed and it must see so.
    if (!queue.empty() || closed_for_receiver()) {
      unlock_and_wake_receiver(lock);
    } else {
      lock.unlock();
    }
    if (wake_senders) {
      sender_word.fetch_add(1, std::memory_order_release);
      platform::wake_word_waiters(sender_word);
    }
    for (auto& done : released) done.complete({});
  }

  // unlock_after_send: unlocks after a sender queued items. The receive that was
  // waiting (`receive`) gets `first`; otherwise, while the receiver sleeps and a direct
  // hand-over is set, the hand-over takes the queued items on the sender's executor `ex`
  // (a sleeping receiver holds no item: it is woken only if the flush leaves some);
  // otherwise the sleeping receiver is woken.
  template <class Executor>
  void unlock_after_send(std::unique_lock<std::mutex>& lock, AnyCompletion<std::error_code, std::optional<T>> receive,
                         std::optional<T> first, const Executor& ex) {
    if (receive) {
      lock.unlock();
      receive.complete(std::error_code{}, std::move(first));
    } else if (!queue.empty() && direct && receiver_sleeping) {
      const bool post = !std::exchange(flush_posted, true);
      lock.unlock();
      if (post) asio::post(ex, [self = this->shared_from_this()] { self->flush_direct(); });
    } else if (!queue.empty()) {
      unlock_and_wake_receiver(lock);
    } else {
      lock.unlock();
    }
  }

  void wake_closed_receiver_locked(std::unique_lock<std::mutex>& lock) {
    if (receive_waiter && closed_for_receiver()) {
      auto done = std::move(receive_waiter);
      lock.unlock();
      done.complete(std::error_code{}, std::nullopt);
      return;
    }
    if (closed_for_receiver()) {
      unlock_and_wake_receiver(lock);
    } else {
      lock.unlock();
    }
  }
};

}  // namespace detail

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
