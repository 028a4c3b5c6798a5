// runtime.hpp: the asynchronous runtime: the main loop on the calling thread, and one
// request loop per CPU, each on a thread of its own.
//
// A request task and the QUIC connection it uses talk at every packet and every frame.
// With one shared multi-threaded io_context each of those hand-offs woke another thread
// (a futex call and a context switch, most of the CPU a request cost). Here every loop
// is run by exactly one thread, and a request is placed on the loop that its pool key
// chooses, so a pooled connection and all the requests that share it live on the same
// thread and hand off without waking anyone. Different keys spread over the loops.
//
// The main loop is none of the request loops: a request that keeps its thread busy then
// holds up only the requests of its own loop, never the dispatcher, which must go on
// taking frames (cancels above all) whatever the requests do.
#pragma once

#include <asio.hpp>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace quicdial {

class Runtime {
 public:
  // Runtime: the main loop and `loops` request loops (at least one).
  explicit Runtime(std::size_t loops);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // size: the number of request loops.
  std::size_t size() const { return loops_.size(); }
  // loop: request loop `i`, below size().
  asio::io_context& loop(std::size_t i) { return *loops_[i]; }
  // main_loop: the loop of the main task, run by the thread that calls run(); no request
  // runs on it.
  asio::io_context& main_loop() { return *main_; }
  // loop_index_for: the index of the request loop for work whose affinity is
  // `affinity_hash`: the same for equal hashes, so that the requests sharing a pooled
  // connection (equal connection options, see the engine's route_request) share its thread.
  std::size_t loop_index_for(std::size_t affinity_hash) const { return affinity_hash % loops_.size(); }

  // run: runs every request loop on a thread of its own and the main loop on the calling
  // thread, and returns once stop() has been called and every thread has finished.
  void run();
  // stop: ends every loop; callable from any thread.
  void stop();

 private:
  std::unique_ptr<asio::io_context> main_;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
};

// runs_alone_here: whether the calling thread is running `ctx` as the one thread of a
// Runtime loop. Work for `ctx` may then be done in place rather than posted, as no other
// thread can be in the loop meanwhile. False on any thread of a loop run otherwise (a
// test running one io_context on several threads, say) and on a thread outside run().
bool runs_alone_here(const asio::io_context& ctx);

}  // namespace quicdial
