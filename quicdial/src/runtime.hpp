// runtime.hpp: the asynchronous runtime: one event loop per CPU, each on a thread of its own.
//
// A request task and the QUIC connection it uses talk at every packet and every frame.
// With one shared multi-threaded io_context each of those hand-offs woke another thread
// (a futex call and a context switch, most of the CPU a request cost). Here every loop
// is run by exactly one thread, and a request is placed on the loop that its pool key
// chooses, so a pooled connection and all the requests that share it live on the same
// thread and hand off without waking anyone. Different keys spread over the loops.
#pragma once

#include <asio.hpp>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace quicdial {

struct RequestHead;

class Runtime {
 public:
  // Runtime: `loops` event loops (at least one).
  explicit Runtime(std::size_t loops);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::size_t size() const { return loops_.size(); }
  asio::io_context& loop(std::size_t i) { return *loops_[i]; }
  // main_loop: the loop of the main task, run by the thread that calls run().
  asio::io_context& main_loop() { return *loops_[0]; }
  // loop_index_for: the index of the loop of a request: the same for every head with the
  // same connection options, so that requests sharing a pooled connection share its
  // thread; never the main loop's when there are others, so that no request holds up the
  // main loop. loop_for: that loop.
  std::size_t loop_index_for(const RequestHead& head);
  asio::io_context& loop_for(const RequestHead& head) { return *loops_[loop_index_for(head)]; }

  // run: runs loops 1.. on threads of their own and loop 0 on the calling thread, and
  // returns once stop() has been called and every thread has finished.
  void run();
  // stop: ends every loop; callable from any thread.
  void stop();

 private:
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
};

}  // namespace quicdial
