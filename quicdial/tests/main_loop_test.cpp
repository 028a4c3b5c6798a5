// The main task in-process, with a short idle limit in place of the 120 seconds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "main_loop.hpp"
#include "records.hpp"
#include "support/child.hpp"

namespace quicdial {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// InProcess: main_task on pipes, on a 2-loop runtime of its own. `end` is written by a
// runtime thread: read it after joining `runner`, or through ended() while it runs.
struct InProcess {
  int in[2], out[2];
  Runtime rt{2};
  std::mutex end_mutex;
  std::optional<MainEnd> end;
  Clock::time_point ended_at;
  std::thread runner, drain;

  explicit InProcess(Clock::duration idle) {
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    asio::co_spawn(asio::make_strand(rt.main_loop()), main_task(rt, in[0], out[1], idle), [this](std::exception_ptr e, MainEnd how) {
      EXPECT_FALSE(e);
      std::lock_guard lock(end_mutex);
      end = how;
      ended_at = Clock::now();
      rt.stop();
    });
    runner = std::thread([this] {
      rt.run();
    });
    // Discard everything quicdial writes.
    drain = std::thread([fd = out[0]] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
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
  p.send(0x10, 1, R"({"url":"https://h/","method":"POST","headers":[],"bodyBytes":5})");
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(p.ended().has_value());
  // Cancelling it leaves nothing in flight: the next idle check ends the task.
  p.send(0x1F, 1, "");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(p.ended(), MainEnd::idle);
}

TEST(MainLoop, EndOfInputEndsNormally) {
  InProcess p(10s);
  p.send(0x10, 1, R"({"url":"https://h/","method":"POST","headers":[],"bodyBytes":5})");
  ::close(p.in[1]);
  p.in[1] = -1;
  p.runner.join();
  EXPECT_EQ(p.end, MainEnd::input_closed);
}


// Requests go to the loops other than the main one (whose thread must stay free for the
// frames), the same loop for every head with the same connection options; a runtime of
// one loop has only the main one.
TEST(MainLoop, RequestsRunOffTheMainLoop) {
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
    for (const char* text : heads) {
      const std::string_view t(text);
      auto head = parse_request_head(std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
      ASSERT_TRUE(head) << text;
      const std::size_t index = rt.loop_index_for(*head);
      EXPECT_LT(index, loops) << text;
      if (loops > 1) EXPECT_NE(index, 0u) << loops << " loops: " << text;
      EXPECT_EQ(rt.loop_index_for(*head), index) << text;
    }
  }
}

}  // namespace
}  // namespace quicdial
