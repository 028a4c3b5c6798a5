// Dispatch: a serial queue, a one-shot timer that delivers its event on such a queue, and the
// main loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace certwarden::platform::dispatch {

// SerialQueue: runs its work items one at a time, in submission order, on a thread of its own.
// Timers deliver their events on it too, in deadline order. Destroying the queue drops the work
// it has not started.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;
  ~SerialQueue();

  const std::string& label() const { return label_; }

  // sync: runs `work` on the queue and returns once it has run. Must not be called from the
  // queue itself.
  void sync(const std::function<void()>& work);

  // async: submits `work` and returns at once.
  void async(std::function<void()> work);

 private:
  friend class OneShotTimer;
  using Clock = std::chrono::steady_clock;
  struct Scheduled {
    std::uint64_t token;
    std::function<void()> work;
  };

  std::uint64_t scheduleAt(Clock::time_point deadline, std::function<void()> work);
  void unschedule(std::uint64_t token);
  void run();

  std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> ready_;
  std::multimap<Clock::time_point, Scheduled> scheduled_;
  std::uint64_t nextToken_ = 1;
  bool stopping_ = false;
  std::thread worker_;
};

// OneShotTimer: fires once, `delay` after it was created, by running its handler on its queue,
// unless it was cancelled first. The leeway is zero: the handler runs as soon as the deadline
// has passed. The deadline is on the monotonic clock, which does not count time in which the
// machine sleeps. All its members are to be called on its queue.
class OneShotTimer {
 public:
  OneShotTimer(SerialQueue& queue, std::chrono::nanoseconds delay, std::function<void()> handler);
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;
  // Destroying an activated timer does not cancel it.
  ~OneShotTimer() = default;

  // activate: arms the timer; only the first call counts.
  void activate();

  // cancel: the handler will not run, unless it has already started.
  void cancel();

 private:
  SerialQueue& queue_;
  SerialQueue::Clock::time_point deadline_;
  std::function<void()> handler_;
  std::uint64_t token_ = 0;
};

// runMainLoop: parks the calling (main) thread for good; queues, timers and connection
// handlers keep running on their own threads.
[[noreturn]] void runMainLoop();

}  // namespace certwarden::platform::dispatch
