// main_loop.hpp: the main task: HELLO, the frame dispatcher and the two ways it ends.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "runtime.hpp"
#include "stdio.hpp"

namespace quicdial {

// MainEnd: how the main task ended, which decides how the process exits.
enum class MainEnd {
  input_closed,  // every running task and the writer are done: exit normally
  idle,          // 120 s of silence with nothing pending or running: exit at once
  hello_failed,  // HELLO could not be queued: exit at once
};

// idle_limit: silence on standard input after which the idle check runs.
inline constexpr std::chrono::seconds idle_limit{120};

// main_task: runs on the runtime's main loop; reads frames from `in_fd`, writes to
// `out_fd`, and starts each request on the loop that route_request gives it.
// `idle` is the silence after which the idle check runs (the process always uses
// idle_limit; tests pass a shorter one).
asio::awaitable<MainEnd> main_task(Runtime& runtime, int in_fd, int out_fd,
                                   std::chrono::steady_clock::duration idle = idle_limit);

// send_error: queues one REQUEST_ERROR frame; a closed channel drops it silently.
asio::awaitable<void> send_error(OutputSender& out, std::uint32_t id, const char* code, std::string message);

}  // namespace quicdial
