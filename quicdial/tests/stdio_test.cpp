// stdout_writer and stdin_reader in-process. Frames handed over in batches, one at a
// time, directly from the producing thread or through the writer thread, reach the
// descriptor whole and in order, whatever room it has; descriptors the host left
// non-blocking work like blocking ones both ways.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "framing.hpp"
#include "platform.hpp"
#include "stdio.hpp"

namespace quicdial {
namespace {

enum class Sink { tight_pipe_slow_reader, pipe, non_blocking_pipe, socket_slow_reader, regular_file, dev_null };

struct SinkCase {
  const char* name;
  Sink sink;
};

void PrintTo(const SinkCase& c, std::ostream* os) { *os << c.name; }

class StdoutWriterSinks : public ::testing::TestWithParam<SinkCase> {};

// frame: a frame whose payload of `size` bytes spells out `seq`, so that a lost, doubled,
// reordered or torn frame shows in the bytes.
EncodedFrame frame(std::uint32_t seq, std::size_t size) {
  std::string payload(size, '.');
  const std::string tag = std::to_string(seq) + ":";
  payload.replace(0, std::min(tag.size(), size), tag, 0, std::min(tag.size(), size));
  return encode_frame(FrameKind::response_body, seq, payload);
}

TEST_P(StdoutWriterSinks, FramesArriveWholeAndInOrder) {
  int fd = -1;
  int read_fd = -1;
  std::string path;
  switch (GetParam().sink) {
    case Sink::tight_pipe_slow_reader:
    case Sink::pipe:
    case Sink::non_blocking_pipe: {
      int p[2];
      ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
      read_fd = p[0];
      fd = p[1];
      // One page of room: direct writes fill it, go through in part or find no room.
      if (GetParam().sink != Sink::pipe) (void)fcntl(fd, F_SETPIPE_SZ, 4096);
      if (GetParam().sink == Sink::non_blocking_pipe) (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      break;
    }
    case Sink::socket_slow_reader: {
      // A stream socket, as some hosts give their children for standard output, with
      // little room, so that direct writes go through in part or find no room.
      int s[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
      read_fd = s[0];
      fd = s[1];
      const int room = 4096;
      (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
      break;
    }
    case Sink::regular_file: {
      char name[] = "/tmp/quicdial-writer-XXXXXX";
      fd = mkstemp(name);
      ASSERT_GE(fd, 0);
      path = name;
      break;
    }
    case Sink::dev_null:
      fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      break;
  }

  std::string received;
  std::thread reader;
  if (read_fd >= 0) {
    reader = std::thread([&] {
      char buf[3000];
      for (;;) {
        const ssize_t n = ::read(read_fd, buf, sizeof buf);
        if (n <= 0) break;
        received.append(buf, static_cast<std::size_t>(n));
        if (GetParam().sink != Sink::pipe) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }

  // Batches of three frames (a small response), every fifth followed by a lone frame,
  // and now and then a batch too large for the direct path.
  std::string expected;
  auto [tx, rx] = Channel<EncodedFrame>::make(output_capacity);
  Event done = stdout_writer(std::move(rx), fd);
  asio::io_context ctx;
  asio::co_spawn(
      ctx,
      [&, &tx = tx]() -> asio::awaitable<void> {
        std::uint32_t seq = 0;
        for (int batch = 0; batch < 400; ++batch) {
          std::vector<EncodedFrame> frames;
          const std::size_t body = batch % 50 == 49 ? 20000 : 1 + (batch * 397) % 12000;
          for (const std::size_t size : {std::size_t{120}, body, std::size_t{0}}) {
            frames.push_back(frame(seq++, size));
            expected.append(frames.back().begin(), frames.back().end());
          }
          auto [ec] = co_await tx.async_send_all(std::move(frames), use_tuple);
          EXPECT_FALSE(ec);
          if (batch % 5 == 4) {
            EncodedFrame lone = frame(seq++, 300);
            expected.append(lone.begin(), lone.end());
            auto [ec2] = co_await tx.async_send(std::move(lone), use_tuple);
            EXPECT_FALSE(ec2);
          }
        }
        tx.reset();
      },
      asio::detached);
  ctx.run();
  done.wait_blocking();
  ::close(fd);
  if (reader.joinable()) reader.join();
  if (read_fd >= 0) ::close(read_fd);

  if (!path.empty()) {
    const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(in, buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
    ::close(in);
    ::unlink(path.c_str());
  }
  if (GetParam().sink == Sink::dev_null) return;  // finishing is all it can show
  ASSERT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << "bytes differ";
}

INSTANTIATE_TEST_SUITE_P(Sinks, StdoutWriterSinks,
                         ::testing::Values(SinkCase{"TightPipeSlowReader", Sink::tight_pipe_slow_reader},
                                           SinkCase{"Pipe", Sink::pipe},
                                           SinkCase{"NonBlockingPipeSlowReader", Sink::non_blocking_pipe},
                                           SinkCase{"SocketSlowReader", Sink::socket_slow_reader},
                                           SinkCase{"RegularFile", Sink::regular_file},
                                           SinkCase{"DevNull", Sink::dev_null}),
                         [](const auto& info) { return std::string(info.param.name); });

// A host that stops reading: senders wait once the descriptor is full and
// output_capacity frames are queued, whether the producing thread or the writer thread
// writes them; the frames then arrive whole and in order once the host reads again.
TEST(StdoutWriter, BackPressureIsTheWritersWhoeverWrites) {
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct writes" : "writer thread only");
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(p[1], F_SETPIPE_SZ, 4096), 4096);
    constexpr std::size_t kFrameBytes = 1024;  // four fill the pipe exactly
    constexpr std::uint32_t kFrames = 200;
    auto [tx, rx] = Channel<EncodedFrame>::make(output_capacity);
    Event done = stdout_writer(std::move(rx), p[1], direct);
    std::string expected;
    std::uint32_t accepted = 0;
    asio::io_context ctx;
    asio::co_spawn(
        ctx,
        [&, &tx = tx]() -> asio::awaitable<void> {
          for (std::uint32_t seq = 0; seq < kFrames; ++seq) {
            std::vector<EncodedFrame> one;
            one.push_back(frame(seq, kFrameBytes - frame_header_size));
            expected.append(one.back().begin(), one.back().end());
            auto [ec] = co_await tx.async_send_all(std::move(one), use_tuple);
            EXPECT_FALSE(ec);
            ++accepted;
          }
          tx.reset();
        },
        asio::detached);
    // whole_in_pipe: the frames written into the pipe whole; one written in part still
    // holds its room in the channel.
    const auto whole_in_pipe = [&] {
      int bytes = 0;
      EXPECT_EQ(::ioctl(p[0], FIONREAD, &bytes), 0);
      return static_cast<std::uint32_t>(bytes) / kFrameBytes;
    };
    // Runs until the sender has had what the pipe and the channel hold, then a while
    // longer, in which no more may be accepted: the sender then waits for room. The pipe
    // takes four frames from Linux's non-waiting writes, and from one to four from the
    // portable layer's poll-then-write, depending on how many were queued at its first
    // write (poll sees no room in a pipe page that is partly filled); a loaded machine
    // may take its time with the writer thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (accepted < whole_in_pipe() + output_capacity && std::chrono::steady_clock::now() < deadline) {
      ctx.run_for(std::chrono::milliseconds(50));
    }
    ctx.run_for(std::chrono::milliseconds(300));
    const std::uint32_t in_pipe = whole_in_pipe();
    EXPECT_GE(in_pipe, 1u);
    EXPECT_EQ(accepted, in_pipe + output_capacity);

    std::string received;
    std::thread reader([&] {
      char buf[8192];
      ssize_t n;
      while ((n = ::read(p[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
    });
    ctx.run();
    done.wait_blocking();
    ::close(p[1]);
    reader.join();
    ::close(p[0]);
    EXPECT_EQ(accepted, kFrames);
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "bytes differ";
  }
}

// write_calls: the write system calls this process has made so far (Linux's task I/O
// accounting, /proc/self/io), or -1 where the kernel does not count them.
long write_calls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long value = 0;
  while (io >> key >> value) {
    if (key == "syscw:") return value;
  }
  return -1;
}

// Where a write sure not to wait carries at most PIPE_BUF bytes (a pipe on the portable
// path; 512 bytes on Darwin), the writer thread writes a large frame in one blocking
// writev(2), not in a pair of poll(2) and write per PIPE_BUF bytes.
TEST(StdoutWriter, LargeFramesGoInFewWrites) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  if (platform::NowaitWriter(p[1]).limit() == SIZE_MAX || write_calls() < 0) {
    ::close(p[0]);
    ::close(p[1]);
    GTEST_SKIP() << "writes without waiting take all the room here, or no count of write calls";
  }
  constexpr std::uint32_t kFrames = 32;
  constexpr std::size_t kPayload = 65536;
  std::size_t received = 0;
  std::thread reader([&] {
    std::vector<char> buf(1 << 18);
    ssize_t n;
    while ((n = ::read(p[0], buf.data(), buf.size())) > 0) received += static_cast<std::size_t>(n);
  });
  auto [tx, rx] = Channel<EncodedFrame>::make(output_capacity);
  Event done = stdout_writer(std::move(rx), p[1], false);
  const long before = write_calls();
  for (std::uint32_t seq = 0; seq < kFrames; ++seq) ASSERT_TRUE(tx.send_blocking(frame(seq, kPayload)));
  tx.reset();
  done.wait_blocking();
  const long writes = write_calls() - before;
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  EXPECT_EQ(received, kFrames * (kPayload + frame_header_size));
  // One blocking write a frame, and a few more where one returns early (a signal).
  EXPECT_LE(writes, 2 * static_cast<long>(kFrames)) << "a 64 KiB frame took " << writes / kFrames << " writes";
}

// The last sender goes while the frames it queued still wait for their direct write:
// the write still happens, and the writer then sees the channel closed and ends.
TEST(StdoutWriter, EndsWhenTheLastSenderLeftBeforeTheDirectWrite) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  auto [tx, rx] = Channel<EncodedFrame>::make(output_capacity);
  Event done = stdout_writer(std::move(rx), p[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the writer thread sleeps
  asio::io_context ctx;
  std::vector<EncodedFrame> frames;
  std::string expected;
  for (std::uint32_t seq = 0; seq < 3; ++seq) {
    frames.push_back(frame(seq, 100));
    expected.append(frames.back().begin(), frames.back().end());
  }
  // Queued now, written by a handler that runs on `ctx`, after the sender has gone.
  tx.async_send_all(std::move(frames), asio::bind_executor(ctx, [](std::error_code ec) { EXPECT_FALSE(ec); }));
  tx.reset();
  ctx.run();
  for (int i = 0; i < 500 && !done.is_set(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(done.is_set()) << "the writer did not see the channel closed";
  ::close(p[1]);
  std::string received;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  EXPECT_TRUE(received == expected) << "bytes differ";
}

// A non-blocking stdin with no input yet is waited on, not taken for the end of input.
// A pipe the host stopped reading, full, and then closed: the write that would not wait
// fails with EPIPE, not EAGAIN, so that the writer ends instead of waiting for room that
// never comes (and the channel behind it fills and stops the main loop).
TEST(StdoutWriter, AFullPipeWhoseReaderLeftFailsWithEpipe) {
  const auto old_handler = std::signal(SIGPIPE, SIG_IGN);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const int flags = ::fcntl(p[1], F_GETFL);
  ASSERT_EQ(::fcntl(p[1], F_SETFL, flags | O_NONBLOCK), 0);
  const std::string chunk(4096, 'x');
  while (::write(p[1], chunk.data(), chunk.size()) > 0) {
  }
  ASSERT_EQ(::fcntl(p[1], F_SETFL, flags), 0);  // blocking again, as a host leaves it
  ::close(p[0]);
  platform::NowaitWriter writer(p[1]);
  std::string bytes(100, 'y');
  iovec v{bytes.data(), bytes.size()};
  errno = 0;
  EXPECT_EQ(writer.write(&v, 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(p[1]);
  std::signal(SIGPIPE, old_handler);
}

TEST(StdinReader, NonBlockingPipeWaitsForInput) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  auto [tx, rx] = Channel<Frame>::make(input_capacity);
  stdin_reader(std::move(tx), p[0]);
  std::thread host([fd = p[1]] {
    for (std::uint32_t id = 1; id <= 3; ++id) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const EncodedFrame f = encode_frame(FrameKind::request_end, id, std::string_view("x"));
      EXPECT_EQ(::write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
    }
    ::close(fd);
  });
  std::vector<std::uint32_t> ids;
  while (auto frame = rx.receive_blocking()) ids.push_back(frame->id);  // until the end of input
  host.join();
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3})) << "input ended before the host closed it";
  ::close(p[0]);
}

}  // namespace
}  // namespace quicdial
