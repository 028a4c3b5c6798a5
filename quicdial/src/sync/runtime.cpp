#include "runtime.hpp"

namespace quicdial {

namespace {

// t_sole_loop: the Runtime loop the calling thread runs, null outside one.
thread_local const asio::io_context* t_sole_loop = nullptr;

// run_alone: runs `ctx` on the calling thread, marked as its one thread.
void run_alone(asio::io_context& ctx) {
  t_sole_loop = &ctx;
  ctx.run();
  t_sole_loop = nullptr;
}

}  // namespace

bool runs_alone_here(const asio::io_context& ctx) { return t_sole_loop == &ctx; }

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
  for (auto& l : loops_) threads.emplace_back([ctx = l.get()] { run_alone(*ctx); });
  run_alone(*main_);
  for (auto& t : threads) t.join();
}

void Runtime::stop() {
  for (auto& g : guards_) g.reset();
  main_->stop();
  for (auto& l : loops_) l->stop();
}

}  // namespace quicdial
