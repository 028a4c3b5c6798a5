// task.hpp: request tasks that are started on their own loop, can be aborted at any wait,
// and joined.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "completion.hpp"
#include "stderr.hpp"

namespace quicdial {

// TaskHandle: the join handle of one task. Made by the main loop, which keeps it, before
// the task starts: start() then runs on the task's loop (see Dispatcher), so that the
// task's coroutine frames are made, and freed, by the thread that runs it. abort() emits
// terminal cancellation on that loop, so the task stops at its current or next wait and
// unwinds, releasing what it holds. Dropping the handle leaves the task running.
//
// Every loop of the Runtime is run by exactly one thread, so its executor already runs a
// task's steps one at a time and in order, as a strand would.
class TaskHandle {
 public:
  using Executor = asio::io_context::executor_type;

  // TaskHandle: the handle of a task to be started on `ctx`, which must be run by one
  // thread only.
  explicit TaskHandle(asio::io_context& ctx) : state_(std::make_shared<State>(ctx.get_executor())) {}

  // start: on the task's loop, once: runs the coroutine `make_body()` returns. An
  // exception that escapes the task other than its abort is the task's panic: its text
  // goes to standard error and only this task ends.
  template <class MakeBody>
  void start(MakeBody&& make_body) const {
    asio::co_spawn(state_->executor, std::forward<MakeBody>(make_body)(),
                   asio::bind_cancellation_slot(state_->cancel.slot(), [s = state_](std::exception_ptr e) {
                     // The slot's handler goes now, on the task's loop, which made it: the
                     // state itself is usually freed by the main loop, and the block would
                     // then leave this loop's free lists for the main loop's.
                     s->cancel.slot().clear();
                     report_panic(e);
                     s->finish();
                   }));
  }

  // abort: callable from any thread after start() was posted to the task's loop.
  void abort() const {
    asio::post(state_->executor, [s = state_] { s->cancel.emit(asio::cancellation_type::terminal); });
  }
  bool finished() const { return state_->finished.load(std::memory_order_acquire); }

  // async_join: completes once the task has finished (returned, panicked or aborted).
  template <class Token = asio::use_awaitable_t<>>
  auto async_join(Token&& token = {}) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [s = state_](auto handler) {
          std::unique_lock lock(s->mutex);
          if (s->finished.load(std::memory_order_relaxed)) {
            lock.unlock();
            detail::post_completion(std::move(handler), std::error_code{});
            return;
          }
          s->joiner = detail::AnyCompletion<std::error_code>(std::move(handler));
        },
        token);
  }

 private:
  // State: one allocation per task. `cancel` is touched only on the task's loop; the
  // rest under `mutex` (finished is also read without it).
  struct State {
    explicit State(Executor ex) : executor(std::move(ex)) {}
    void finish() {
      detail::AnyCompletion<std::error_code> j;
      {
        std::lock_guard lock(mutex);
        finished.store(true, std::memory_order_release);
        j = std::move(joiner);
      }
      if (j) j.complete(std::error_code{});
    }
    Executor executor;
    asio::cancellation_signal cancel;
    std::mutex mutex;
    std::atomic<bool> finished{false};
    detail::AnyCompletion<std::error_code> joiner;  // the one join waiting, if any
  };
  static void report_panic(std::exception_ptr e);

  std::shared_ptr<State> state_;
};

inline void TaskHandle::report_panic(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& err) {
    if (err.code() == asio::error::operation_aborted) return;  // aborted: no trace
    write_stderr_line(std::string("quicdial: task panicked: ") + err.what());
  } catch (const std::exception& err) {
    write_stderr_line(std::string("quicdial: task panicked: ") + err.what());
  } catch (...) {
    write_stderr_line("quicdial: task panicked");
  }
}

}  // namespace quicdial
