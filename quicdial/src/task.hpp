// task.hpp: spawning request tasks that can be aborted at any wait and joined.
#pragma once

#include <asio.hpp>

#include <exception>
#include <memory>
#include <string>

#include "event.hpp"
#include "stderr.hpp"

namespace quicdial {

// TaskHandle: the join handle of one spawned task. The task runs on the executor of its
// event loop; abort() emits terminal cancellation there, so the task stops at its current
// or next wait and unwinds, releasing what it holds. Dropping the handle leaves the task
// running.
//
// Every loop of the Runtime is run by exactly one thread, so its executor already runs a
// task's steps one at a time and in order, as a strand would; a strand per task would
// only add a lock, a queue and a reference count to every step.
class TaskHandle {
 public:
  using Executor = asio::io_context::executor_type;

  // spawn: starts `body` on `ctx`, which must be run by one thread only. An exception
  // that escapes the task other than its abort is the task's panic: its text goes to
  // standard error and only this task ends.
  template <class MakeBody>
  static TaskHandle spawn(asio::io_context& ctx, MakeBody&& make_body) {
    TaskHandle h(ctx.get_executor());
    asio::co_spawn(h.executor_, std::forward<MakeBody>(make_body)(),
                   asio::bind_cancellation_slot(
                       h.cancel_->slot(), [done = h.done_, keep = h.cancel_](std::exception_ptr e) mutable {
                         report_panic(e);
                         done.set();
                       }));
    return h;
  }

  void abort() const {
    asio::post(executor_, [c = cancel_] { c->emit(asio::cancellation_type::terminal); });
  }
  bool finished() const { return done_.is_set(); }
  Event& done() { return done_; }

 private:
  explicit TaskHandle(Executor ex) : executor_(std::move(ex)), cancel_(std::make_shared<asio::cancellation_signal>()) {}
  static void report_panic(std::exception_ptr e);

  Executor executor_;
  // cancel_: kept alive by the completion handler as long as the task may use its slot.
  std::shared_ptr<asio::cancellation_signal> cancel_;
  Event done_;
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
