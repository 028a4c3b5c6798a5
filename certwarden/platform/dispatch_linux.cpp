#include "platform/dispatch.hpp"

#include <unistd.h>

namespace certwarden::platform::dispatch {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  worker_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void SerialQueue::sync(const std::function<void()>& work) {
  std::mutex doneMutex;
  std::condition_variable doneSignal;
  bool done = false;
  async([&] {
    work();
    std::lock_guard lock(doneMutex);
    done = true;
    doneSignal.notify_all();
  });
  std::unique_lock lock(doneMutex);
  doneSignal.wait(lock, [&] { return done; });
}

void SerialQueue::async(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(work));
  }
  wake_.notify_all();
}

std::uint64_t SerialQueue::scheduleAt(Clock::time_point deadline, std::function<void()> work) {
  std::uint64_t token = 0;
  {
    std::lock_guard lock(mutex_);
    token = nextToken_++;
    scheduled_.emplace(deadline, Scheduled{token, std::move(work)});
  }
  wake_.notify_all();
  return token;
}

void SerialQueue::unschedule(std::uint64_t token) {
  std::lock_guard lock(mutex_);
  for (auto it = scheduled_.begin(); it != scheduled_.end(); ++it) {
    if (it->second.token == token) {
      scheduled_.erase(it);
      return;
    }
  }
}

void SerialQueue::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    std::function<void()> work;
    if (!ready_.empty()) {
      work = std::move(ready_.front());
      ready_.pop_front();
    } else if (!scheduled_.empty() && scheduled_.begin()->first <= Clock::now()) {
      work = std::move(scheduled_.begin()->second.work);
      scheduled_.erase(scheduled_.begin());
    } else if (!scheduled_.empty()) {
      wake_.wait_until(lock, scheduled_.begin()->first);
      continue;
    } else {
      wake_.wait(lock);
      continue;
    }
    lock.unlock();
    work();
    work = nullptr;  // destroyed outside the lock, like it ran
    lock.lock();
  }
}

OneShotTimer::OneShotTimer(SerialQueue& queue, std::chrono::nanoseconds delay, std::function<void()> handler)
    : queue_(queue),
      deadline_(SerialQueue::Clock::now() + std::chrono::duration_cast<SerialQueue::Clock::duration>(delay)),
      handler_(std::move(handler)) {}

void OneShotTimer::activate() {
  if (token_ == 0) {
    token_ = queue_.scheduleAt(deadline_, handler_);
  }
}

void OneShotTimer::cancel() {
  if (token_ != 0) {
    queue_.unschedule(token_);
  }
}

void runMainLoop() {
  for (;;) {
    ::pause();
  }
}

}  // namespace certwarden::platform::dispatch
