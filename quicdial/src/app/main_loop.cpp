#include "main_loop.hpp"

#include <cstdio>
#include <memory>
#include <unordered_map>

#include "pool.hpp"
#include "records.hpp"
#include "request.hpp"
#include "stderr.hpp"
#include "task.hpp"

namespace quicdial {

asio::awaitable<void> send_error(OutputSender& out, std::uint32_t id, const char* code, std::string message) {
  const std::string payload = serialize_error(RequestError{code, std::move(message)});
  // A closed channel (the writer has ended) drops the frame without a word.
  co_await out.async_send(encode_frame(FrameKind::request_error, id, payload), use_tuple);
}

namespace {

// report_unknown_frame: the line on standard error for a frame of a kind the host must
// not send. Out of line, so that its buffer does not enlarge every frame's coroutine.
void report_unknown_frame(std::uint8_t kind, std::uint32_t id) {
  char line[80];
  std::snprintf(line, sizeof line, "quicdial: unknown frame type 0x%02x for id %u", kind, id);
  write_stderr_line(line);
}

// PendingRequest: a request whose head announced a body that is still arriving.
struct PendingRequest {
  RequestHead head;
  std::vector<std::uint8_t> body;  // grows chunk by chunk; nothing reserved up front
};

// Dispatcher: the main loop's state. Owned by the main task alone; no lock guards it.
//
// The requests that one turn of the main loop starts go to their loops in batches: one
// posted handler per loop and turn, which starts each of its requests there. A loop is
// then woken once per turn rather than once per request, and a request's coroutine frames
// are made on the thread that runs them and frees them.
class Dispatcher {
 public:
  Dispatcher(Runtime& runtime, OutputSender& out, std::shared_ptr<Pool> pool)
      : runtime_(runtime), out_(out), pool_(std::move(pool)), shares_(runtime.size()), batches_(runtime.size()) {}

  // handle: handles one frame; returns the failure to report with send_error, if any,
  // which the caller queues before it takes the next frame.
  std::optional<RequestError> handle(Frame frame);

  // flush: hands the requests started since the last flush to their loops.
  void flush();

  // forget_finished: drops the handles of tasks that have ended.
  void forget_finished() {
    std::erase_if(running_, [](const auto& kv) { return kv.second.finished(); });
    prune_at_ = 2 * running_.size() + kMinPruneAt;
  }
  // forget_finished_amortized: forget_finished once the handles have doubled since the
  // last time: each turn would otherwise walk every running task, most of them not done.
  void forget_finished_amortized() {
    if (running_.size() >= prune_at_) forget_finished();
  }
  bool idle() const { return pending_.empty() && running_.empty(); }
  void prune_pool() { pool_->prune(); }

  // join_all: waits for every running task, in no particular order, then lets go of
  // the loops' senders (the writer ends once every sender is gone).
  asio::awaitable<void> join_all() {
    flush();
    for (auto& [id, task] : running_) co_await task.async_join(use_tuple);
    running_.clear();
    for (auto& share : shares_) share.reset();
  }

 private:
  // Start: a request on its way to its loop. Its constructor lets emplace_back build it
  // in place where the compiler has no parenthesised aggregate initialisation (clang
  // before 16).
  struct Start {
    Start(std::uint32_t i, RoutedRequest&& r, std::vector<std::uint8_t>&& b, TaskHandle t)
        : id(i), req(std::move(r)), body(std::move(b)), task(std::move(t)) {}
    std::uint32_t id;
    RoutedRequest req;
    std::vector<std::uint8_t> body;
    TaskHandle task;
  };

  // start: the routed request is made in its batch's slot: a head is moved as few times
  // as it can be, which counts at a hundred thousand heads a second.
  void start(std::uint32_t id, RequestHead&& head, std::vector<std::uint8_t>&& body) {
    RoutedRequest req = route_request(std::move(head));
    const std::size_t index = runtime_.loop_index_for(req.affinity);
    auto& batch = batches_[index];
    if (batch.empty()) batch.reserve(kBatchReserve);
    const Start& s = batch.emplace_back(id, std::move(req), std::move(body), TaskHandle(runtime_.loop(index)));
    // insert_or_assign drops an older handle of this id, which leaves its task running.
    running_.insert_or_assign(id, s.task);
  }
  // kBatchReserve: room made in a loop's batch at its first request of a turn: a turn
  // usually takes no more frames than the input channel holds.
  static constexpr std::size_t kBatchReserve = input_capacity;

  Runtime& runtime_;
  OutputSender& out_;
  std::shared_ptr<Pool> pool_;
  std::unordered_map<std::uint32_t, PendingRequest> pending_;
  std::unordered_map<std::uint32_t, TaskHandle> running_;
  static constexpr std::size_t kMinPruneAt = 64;
  std::size_t prune_at_ = kMinPruneAt;  // running_'s size at which finished tasks are forgotten
  // shares_: by loop index, made with the loop's first request. Copied here only, once per
  // batch; the tasks copy the batch's.
  std::vector<std::shared_ptr<LoopShare>> shares_;
  std::vector<std::vector<Start>> batches_;  // by loop index
};

void Dispatcher::flush() {
  for (std::size_t i = 0; i < batches_.size(); ++i) {
    if (batches_[i].empty()) continue;
    if (!shares_[i]) shares_[i] = std::make_shared<LoopShare>(LoopShare{out_, pool_});
    // The handler holds its own reference to the share: it may run after the main task
    // has ended, for a task whose handle was replaced and so is not joined.
    asio::post(runtime_.loop(i), [share = shares_[i], batch = std::move(batches_[i])]() mutable {
      for (Start& s : batch) {
        s.task.start([&] { return run_request(std::move(s.req), std::move(s.body), share, s.id); });
      }
      send_started_requests();
    });
    batches_[i] = {};
  }
}

std::optional<RequestError> Dispatcher::handle(Frame frame) {
  const std::uint32_t id = frame.id;
  const auto error = [](const char* code, std::string message) { return RequestError{code, std::move(message)}; };
  switch (static_cast<FrameKind>(frame.kind)) {
    case FrameKind::request_head: {
      auto head = parse_request_head(frame.payload);
      if (!head) return error(codes::bad_request, "request head: " + head.error());
      if (head->body_bytes == 0) {
        start(id, std::move(head).value(), {});
      } else {
        pending_.insert_or_assign(id, PendingRequest{std::move(head).value(), {}});
      }
      return std::nullopt;
    }
    case FrameKind::request_body: {
      auto it = pending_.find(id);
      if (it == pending_.end()) return std::nullopt;
      auto& body = it->second.body;
      body.insert(body.end(), frame.payload.begin(), frame.payload.end());
      const std::uint64_t announced = it->second.head.body_bytes;
      if (body.size() > announced) {
        const std::size_t received = body.size();
        pending_.erase(it);
        return error(codes::body_mismatch, "announced " + std::to_string(announced) + " body bytes, received " +
                                               std::to_string(received) + " before REQUEST_END");
      }
      return std::nullopt;
    }
    case FrameKind::request_end: {
      auto node = pending_.extract(id);
      if (node.empty()) return std::nullopt;
      PendingRequest& req = node.mapped();
      const std::uint64_t announced = req.head.body_bytes;
      if (req.body.size() != announced) {
        return error(codes::body_mismatch, "announced " + std::to_string(announced) + " body bytes, received " +
                                               std::to_string(req.body.size()));
      }
      start(id, std::move(req.head), std::move(req.body));
      return std::nullopt;
    }
    case FrameKind::request_cancel: {
      pending_.erase(id);
      auto it = running_.find(id);
      if (it != running_.end()) {
        flush();  // the task's start goes to its loop before the abort does
        it->second.abort();
        running_.erase(it);
      }
      return std::nullopt;
    }
    default:
      report_unknown_frame(frame.kind, id);
      return std::nullopt;
  }
}

// IdleAlarm: interrupts the main loop's wait for a frame once that wait has lasted the
// idle limit. The timer is not moved at every frame (that would cost two timer system
// calls per frame): each wait only sets its own deadline, and an expiry that finds the
// current deadline still ahead (a frame came meanwhile) re-arms for it. Lives on the main
// task's strand, like the timer's handler, so no lock guards it.
struct IdleAlarm {
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline;   // when the current wait runs out; meaningless unless waiting
  bool waiting = false;         // the main loop waits for a frame
  bool armed = false;           // a timer wait is outstanding
  InputReceiver* in = nullptr;  // null once the main loop has ended
  asio::steady_timer* timer = nullptr;

  // arm: makes sure a timer wait covers `deadline`.
  void arm(const std::shared_ptr<IdleAlarm>& self) {
    if (armed) return;
    armed = true;
    timer->expires_at(deadline);
    timer->async_wait([self](std::error_code ec) {
      self->armed = false;
      if (ec || !self->in || !self->waiting) return;  // the next wait arms again
      if (Clock::now() < self->deadline) {
        self->arm(self);
        return;
      }
      // Never loses a frame: a frame already handed to the wait stays its result.
      self->in->interrupt();
    });
  }
};

}  // namespace

asio::awaitable<MainEnd> main_task(Runtime& runtime, int in_fd, int out_fd, std::chrono::steady_clock::duration idle) {
  auto [out, out_rx] = OutputChannel::make(output_capacity);
  Event writer_done = stdout_writer(std::move(out_rx), out_fd);

  const std::string hello = write_hello(Hello{});
  auto [hello_ec] = co_await out.async_send(encode_frame(FrameKind::hello, 0, hello), use_tuple);
  if (hello_ec) co_return MainEnd::hello_failed;

  auto [in_tx, in] = InputChannel::make(input_capacity);
  stdin_reader(std::move(in_tx), in_fd);

  Dispatcher dispatcher(runtime, out, Pool::create());
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto alarm = std::make_shared<IdleAlarm>();
  alarm->in = &in;
  alarm->timer = &timer;
  struct Disarm {
    std::shared_ptr<IdleAlarm> a;
    ~Disarm() {
      a->in = nullptr;
      a->timer = nullptr;
    }
  } disarm{alarm};

  for (;;) {
    alarm->deadline = IdleAlarm::Clock::now() + idle;
    alarm->waiting = true;
    alarm->arm(alarm);
    auto [ec, frame] = co_await in.async_receive(use_tuple);
    alarm->waiting = false;

    if (ec == asio::error::timed_out) {
      dispatcher.prune_pool();
      dispatcher.forget_finished();
      if (dispatcher.idle()) co_return MainEnd::idle;
      continue;
    }
    if (!frame) break;  // the InputChannel is closed: end of input
    // The frames that arrived meanwhile are handled in the same turn: the requests they
    // start go to their loops together and take their first steps together, and their
    // heads leave in shared packets rather than one packet each. Finished tasks are
    // forgotten now and then: nothing but the idle check (which forgets them first) and a
    // newer head of the same id (which replaces the handle) could tell the difference.
    dispatcher.forget_finished_amortized();
    for (;;) {
      const std::uint32_t id = frame->id;
      if (auto failure = dispatcher.handle(std::move(*frame))) {
        dispatcher.flush();
        co_await send_error(out, id, failure->code, std::move(failure->message));
      }
      frame = in.try_receive();
      if (!frame) break;
    }
    dispatcher.flush();
  }

  co_await dispatcher.join_all();
  out.reset();
  co_await writer_done.async_wait(use_tuple);
  co_return MainEnd::input_closed;
}

}  // namespace quicdial
