// channel_state.hpp: ChannelState, the state that a Channel's senders and its receiver
// share, with the hand-over and wake-up steps they take under its mutex (channel.hpp).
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

}  // namespace quicdial
