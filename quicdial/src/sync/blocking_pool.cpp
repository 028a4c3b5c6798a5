#include "blocking_pool.hpp"

#include <cassert>
#include <system_error>
#include <thread>
#include <utility>

namespace quicdial {

BlockingPool::BlockingPool(Limits limits) : state_(std::make_shared<State>()) {
  if (limits.max_threads == 0) limits.max_threads = 1;
  state_->limits = limits;
}

BlockingPool::~BlockingPool() {
  std::deque<Job> abandoned;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    abandoned.swap(state_->queue);
  }
  state_->wake.notify_all();
  for (Job& job : abandoned) job(false);
}

Status<std::string> BlockingPool::submit(Job job) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  assert(!s.stopping);
  // Every queued job is owed one of the idle threads; one left over takes this job.
  if (s.idle > s.queue.size()) {
    s.queue.push_back(std::move(job));
    lock.unlock();
    s.wake.notify_one();
    return Unit{};
  }
  if (s.threads < s.limits.max_threads) {
    ++s.threads;
    lock.unlock();
    std::error_code failed;
    try {
      // A copy: when no thread starts, the thread's own copy is gone and `job` may still
      // wait in the queue below.
      std::thread(&BlockingPool::work, state_, Job(job)).detach();
    } catch (const std::system_error& e) {
      failed = e.code();
    }
    if (!failed) return Unit{};
    lock.lock();
    --s.threads;
    // A thread that is already running serves the queue in time; with none the job
    // could never start.
    if (s.threads == 0 || s.queue.size() >= s.idle + s.limits.max_queued) {
      return Err{"no thread could be started: " + failed.message()};
    }
    s.queue.push_back(std::move(job));
    lock.unlock();
    s.wake.notify_one();  // a thread may have gone idle meanwhile
    return Unit{};
  }
  if (s.queue.size() - s.idle >= s.limits.max_queued) {  // idle <= queue.size() here
    return Err{"too many blocking calls waiting (" + std::to_string(s.limits.max_queued) + ")"};
  }
  s.queue.push_back(std::move(job));
  return Unit{};
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

void BlockingPool::work(std::shared_ptr<State> state, Job first) noexcept {
  first(true);
  first = nullptr;  // its captures go now, not when the thread ends
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->queue.empty() && !state->stopping) {
      ++state->idle;
      state->wake.wait_for(lock, state->limits.keep_alive, [&] { return !state->queue.empty() || state->stopping; });
      --state->idle;
    }
    // Idle for keep_alive, or the pool is gone (it took the queue with it).
    if (state->queue.empty()) break;
    Job job = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    job(true);
    job = nullptr;
    lock.lock();
  }
  --state->threads;
}

}  // namespace quicdial
