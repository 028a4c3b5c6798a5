#include "runtime.hpp"

namespace quicdial {

Runtime::Runtime(std::size_t loops) : main_(std::make_unique<asio::io_context>(1)) {
  // Concurrency hint 1: each loop is run by one thread only, which lets Asio skip locking
  // inside the loop.
  guards_.push_back(asio::make_work_guard(*main_));
  if (loops == 0) loops = 1;
  for (std::size_t i = 0; i < loops; ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*loops_.back()));
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::run() {
  std::vector<std::thread> threads;
  for (auto& l : loops_) threads.emplace_back([ctx = l.get()] { ctx->run(); });
  main_->run();
  for (auto& t : threads) t.join();
}

void Runtime::stop() {
  for (auto& g : guards_) g.reset();
  main_->stop();
  for (auto& l : loops_) l->stop();
}

}  // namespace quicdial
