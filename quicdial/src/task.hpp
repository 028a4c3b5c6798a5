// task.hpp: spawning request tasks that can be aborted at any wait and joined.
#pragma once

#include <asio.hpp>

#include <exception>
#include <memory>
#include <string>

#include "stdio.hpp"
#include "sync.hpp"

namespace quicdial {

// TaskHandle: the join handle of one spawned task. The task runs on a strand of its own;
// abort() emits terminal cancellation on that strand, so the task stops at its current or
// next wait and unwinds, releasing what it holds. Dropping the handle leaves the task
// running.
class TaskHandle {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;

  // spawn: starts `body` on a new strand of `ctx`. An exception that escapes the task
  // other than its abort is the task's panic: its text goes to standard error and only
  // this task ends.
  template <class MakeBody>
  static TaskHandle spawn(asio::io_context& ctx, MakeBody&& make_body) {
    TaskHandle h(asio::make_strand(ctx));
    asio::co_spawn(h.strand_, std::forward<MakeBody>(make_body)(),
                   asio::bind_cancellation_slot(
                       h.cancel_->slot(), [done = h.done_, keep = h.cancel_](std::exception_ptr e) mutable {
                         report_panic(e);
                         done.set();
                       }));
    return h;
  }

  void abort() const {
    asio::post(strand_, [c = cancel_] { c->emit(asio::cancellation_type::terminal); });
  }
  bool finished() const { return done_.is_set(); }
  Event& done() { return done_; }

 private:
  explicit TaskHandle(Strand s) : strand_(std::move(s)), cancel_(std::make_shared<asio::cancellation_signal>()) {}
  static void report_panic(std::exception_ptr e);

  Strand strand_;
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
