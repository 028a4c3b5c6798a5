// blocking_pool.hpp: a bounded set of threads for calls that block (the system resolver),
// so that no request loop waits on them and a burst of them cannot start threads without
// bound.
//
// Threads start on demand, up to `max_threads`, and end after `keep_alive` without work.
// A job that finds every thread busy waits in a FIFO queue of at most `max_queued` jobs.
// A job that can neither run nor wait (the queue is full, or no thread runs and none can
// be started) is refused at once, so that its caller can fail its request instead of the
// process failing or the request waiting for ever.
//
// Destroying the pool never waits for a job that is running: a blocked call (a lookup
// waiting on an unanswering name server) must not hold up the end of the process. The
// threads share the pool's state, so a running job finishes on its thread afterwards,
// and the thread then ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "result.hpp"

namespace quicdial {

class BlockingPool {
 public:
  struct Limits {
    std::size_t max_threads = 1;  // at least 1
    std::size_t max_queued = 0;   // jobs waiting for a thread, beyond those running
    std::chrono::milliseconds keep_alive{10000};
  };

  // Job: called exactly once: with true on a pool thread to do its work, or with false
  // on the destroying thread when the pool is destroyed before the job started. It must
  // not throw (a thrown exception ends the process).
  using Job = std::function<void(bool run)>;

  explicit BlockingPool(Limits limits);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // submit: hands `job` to an idle thread, to a new thread, or to the queue, in that
  // order of preference; when a new thread cannot be started, the queue takes the job
  // as long as some thread is running to serve it. Refused, with the reason as text and
  // `job` never called, when the queue is full ("too many blocking calls waiting
  // (<max_queued>)") or no thread is running and none could be started ("no thread
  // could be started: <system text>").
  Status<std::string> submit(Job job);

  // threads: the pool threads alive now, busy or idle.
  std::size_t threads() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> queue;  // jobs submitted and not yet taken by a thread
    std::size_t threads = 0;
    std::size_t idle = 0;  // threads waiting for a job; idle <= threads
    bool stopping = false;
    Limits limits;
  };
  static void work(std::shared_ptr<State> state, Job first) noexcept;

  std::shared_ptr<State> state_;
};

}  // namespace quicdial
