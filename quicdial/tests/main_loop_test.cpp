// The main task in-process, with a short idle limit in place of the 120 seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "main_loop.hpp"
#include "pool.hpp"
#include "request.hpp"
#include "records.hpp"
#include "support/child.hpp"

namespace quicdial {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// InProcess: main_task on pipes, on a runtime of its own with 2 request loops. `end` is
// written by a runtime thread: read it after joining `runner`, or through ended() while
// it runs. Everything quicdial writes is kept in `output`.
struct InProcess {
  int in[2], out[2];
  Runtime rt{2};
  std::mutex end_mutex;
  std::optional<MainEnd> end;
  Clock::time_point ended_at;
  std::mutex output_mutex;
  std::condition_variable output_grew;
  std::string output;
  std::thread runner, drain;

  explicit InProcess(Clock::duration idle) {
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    asio::co_spawn(asio::make_strand(rt.main_loop()), main_task(rt, in[0], out[1], idle),
                   [this](std::exception_ptr e, MainEnd how) {
                     EXPECT_FALSE(e);
                     std::lock_guard lock(end_mutex);
                     end = how;
                     ended_at = Clock::now();
                     rt.stop();
                   });
    runner = std::thread([this] { rt.run(); });
    drain = std::thread([this, fd = out[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard lock(output_mutex);
        output.append(buf, static_cast<std::size_t>(n));
        output_grew.notify_all();
      }
    });
  }
  // output_within: whether `bytes` show up in the output within `timeout`.
  bool output_within(std::string_view bytes, Clock::duration timeout) {
    std::unique_lock lock(output_mutex);
    return output_grew.wait_for(lock, timeout, [&] { return output.find(bytes) != std::string::npos; });
  }
  std::optional<MainEnd> ended() {
    std::lock_guard lock(end_mutex);
    return end;
  }
  void send(std::uint8_t kind, std::uint32_t id, std::string_view payload) {
    const std::string f = test::frame_bytes(kind, id, payload);
    ASSERT_EQ(::write(in[1], f.data(), f.size()), static_cast<ssize_t>(f.size()));
  }
  ~InProcess() {
    ::close(in[1]);
    if (runner.joinable()) runner.join();
    ::close(out[1]);
    drain.join();
    // After an idle end, main_task's detached stdin reader may still be returning from
    // its read() on in[0] (closing in[1] ended it); closing in[0] under it would race,
    // so the read end then stays open, as quicdial's stdin does until the process exits.
    if (end == MainEnd::input_closed) ::close(in[0]);
    ::close(out[0]);
  }
};

TEST(MainLoop, EndsAfterSilenceWhenNothingIsInFlight) {
  const auto start = Clock::now();
  InProcess p(200ms);
  p.runner.join();
  ASSERT_EQ(p.end, MainEnd::idle);
  EXPECT_GE(p.ended_at - start, 200ms);
  EXPECT_LT(p.ended_at - start, 2s);
}

TEST(MainLoop, EveryFrameRestartsTheSilence) {
  const auto start = Clock::now();
  InProcess p(300ms);
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(100ms);
    p.send(0x05, 1, "");  // any frame counts, even one of an unknown kind
  }
  p.runner.join();
  ASSERT_EQ(p.end, MainEnd::idle);
  EXPECT_GE(p.ended_at - start, 900ms);
}

TEST(MainLoop, APendingRequestKeepsTheProcessAlive) {
  InProcess p(100ms);
  p.send(test::kRequestHead, 1, R"({"url":"https://h/","method":"POST","headers":[],"bodyBytes":5})");
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(p.ended().has_value());
  // Cancelling it leaves nothing in flight: the next idle check ends the task.
  p.send(test::kRequestCancel, 1, "");
  EXPECT_TRUE(test::poll_until([&] { return p.ended().has_value(); }, 5s));
  EXPECT_EQ(p.ended(), MainEnd::idle);
}

TEST(MainLoop, EndOfInputEndsNormally) {
  InProcess p(10s);
  p.send(test::kRequestHead, 1, R"({"url":"https://h/","method":"POST","headers":[],"bodyBytes":5})");
  ::close(p.in[1]);
  p.in[1] = -1;
  p.runner.join();
  EXPECT_EQ(p.end, MainEnd::input_closed);
}

TEST(MainLoop, BusyRequestLoopsDoNotHoldUpTheDispatcher) {
  // Every request loop held by work of its own, as by a request that keeps its thread
  // busy: the frames the main loop answers itself are still answered at once.
  InProcess p(10s);
  std::atomic<bool> release{false};
  for (std::size_t i = 0; i < p.rt.size(); ++i) {
    asio::post(p.rt.loop(i), [&release] {
      while (!release) std::this_thread::sleep_for(1ms);
    });
  }
  p.send(test::kRequestHead, 9, "{");
  const bool answered = p.output_within(test::frame_bytes(test::kRequestError, 9, "").substr(0, 5), 2s);
  release = true;
  EXPECT_TRUE(answered);
}

// Every head with the same connection options goes to the same request loop, so that the
// requests sharing a pooled connection share its thread.
TEST(MainLoop, HeadsWithTheSameConnectionOptionsShareALoop) {
  const char* const heads[] = {
      R"({"url":"https://a.example/","method":"GET","headers":[],"bodyBytes":0})",
      R"({"url":"https://b.example:8443/x","method":"GET","headers":[],"bodyBytes":0})",
      R"({"url":"https://b.example:8443/y","method":"POST","headers":[],"bodyBytes":0})",
      R"({"url":"https://c.example/","method":"GET","headers":[],"bodyBytes":0,"insecure":true})",
      R"({"url":"https://c.example/","method":"GET","headers":[],"bodyBytes":0,"idleTimeoutMs":5})",
      R"({"url":"http://not-https/","method":"GET","headers":[],"bodyBytes":0})",
  };
  for (const std::size_t loops : {1, 2, 3, 8}) {
    Runtime rt(loops);
    std::vector<std::size_t> index;
    for (const char* text : heads) {
      const std::string_view t(text);
      auto head = parse_request_head(std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
      ASSERT_TRUE(head) << text;
      index.push_back(rt.loop_index_for(route_request(*head).affinity));
      EXPECT_LT(index.back(), rt.size()) << text;
      EXPECT_EQ(rt.loop_index_for(route_request(*head).affinity), index.back()) << text;
    }
    // Another path and method on the same origin with the same options: the same loop.
    EXPECT_EQ(index[1], index[2]) << loops << " loops";
  }
}

}  // namespace
}  // namespace quicdial
