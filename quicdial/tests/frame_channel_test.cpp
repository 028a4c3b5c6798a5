// End-to-end tests of the frame channel: the real quicdial binary over pipes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <unistd.h>

#include "support/host.hpp"

namespace quicdial::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// head_text: a REQUEST_HEAD payload announcing `body_bytes` of body.
std::string head_text(std::string_view url, std::string_view method = "GET", std::uint64_t body_bytes = 0) {
  return request_head(url, method, {{"bodyBytes", body_bytes}}).dump();
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// skip_hello: reads the first frame and checks that it is HELLO.
void skip_hello(Child& c) {
  auto f = c.read_frame();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->kind, kHello);
}

json error_of(const OutFrame& f) {
  EXPECT_EQ(f.kind, kRequestError);
  return json::parse(f.payload);
}

TEST(FrameChannel, HelloIsTheFirstFortyBytes) {
  Child c;
  // Request frames written before anything is read must not get ahead of HELLO.
  c.write_frame(kRequestHead, 1, "not json");
  std::string first(40, '\0');
  auto f = c.read_frame();
  ASSERT_TRUE(f);
  const std::string wire = frame_bytes(f->kind, f->id, f->payload);
  EXPECT_EQ(wire, std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x1f", 9) + R"({"protocol":3,"helper":"0.1.0"})");
  EXPECT_EQ(wire.size(), 40u);
  c.close_stdin();
  auto rest = c.read_all();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].id, 1u);
  EXPECT_EQ(c.wait_exit(), 0);
}

TEST(FrameChannel, EndOfInputWithoutFrames) {
  // Empty input, and input that ends inside a header: a clean end, nothing on stderr.
  for (std::string partial : {std::string(), std::string("\x10"), std::string("\x10\x00\x00\x00\x01\x00\x00\x00", 8)}) {
    Child c;
    skip_hello(c);
    c.write_raw(partial);
    c.close_stdin();
    EXPECT_TRUE(c.read_all().empty());
    EXPECT_EQ(c.wait_exit(), 0);
    EXPECT_EQ(c.stderr_text(), "") << "partial header of " << partial.size() << " bytes";
  }
}

TEST(FrameChannel, EarlyEofInsidePayload) {
  Child c;
  skip_hello(c);
  c.write_raw(std::string("\x10\x00\x00\x00\x01", 5) + be32(10) + "abc");
  c.close_stdin();
  EXPECT_TRUE(c.read_all().empty());
  EXPECT_EQ(c.wait_exit(), 0);
  EXPECT_EQ(c.stderr_text(), "quicdial: stdin: early eof\n");
}

TEST(FrameChannel, PayloadCeiling) {
  {
    // Exactly at the ceiling: the frame is read (and reported as an unknown kind).
    Child c;
    skip_hello(c);
    c.write_raw(std::string("\x7f\x00\x00\x00\x02", 5) + be32(16777216));
    c.write_raw(std::string(16777216, 'x'));
    c.close_stdin();
    EXPECT_TRUE(c.read_all(20s).empty());
    EXPECT_EQ(c.wait_exit(20s), 0);
    EXPECT_EQ(c.stderr_text(), "quicdial: unknown frame type 0x7f for id 2\n");
  }
  {
    // One byte over: input ends there; the frame after it is never read.
    Child c;
    skip_hello(c);
    c.write_raw(std::string("\x10\x00\x00\x00\x01", 5) + be32(16777217));
    c.write_frame(0x05, 9, "");
    c.close_stdin();
    EXPECT_TRUE(c.read_all().empty());
    EXPECT_EQ(c.wait_exit(), 0);
    EXPECT_EQ(c.stderr_text(), "quicdial: stdin: frame payload of 16777217 bytes exceeds the 16777216-byte ceiling\n");
  }
}

TEST(FrameChannel, UnknownKindsAreReportedAndIgnored) {
  Child c;
  skip_hello(c);
  c.write_frame(0x05, 7, "payload");
  c.write_frame(0xab, 0);
  c.write_frame(kHello, 3);               // an outbound kind coming inbound
  c.write_frame(kRequestEnd, 4);          // nothing pending: ignored silently
  c.write_frame(kRequestBody, 4, "xyz");  // nothing pending: ignored silently
  c.write_frame(kRequestCancel, 4);       // nothing to cancel: no reply
  c.close_stdin();
  EXPECT_TRUE(c.read_all().empty());
  EXPECT_EQ(c.wait_exit(), 0);
  EXPECT_EQ(c.stderr_text(),
            "quicdial: unknown frame type 0x05 for id 7\n"
            "quicdial: unknown frame type 0xab for id 0\n"
            "quicdial: unknown frame type 0x01 for id 3\n");
}

TEST(FrameChannel, MalformedHeadsGetBadRequest) {
  const std::vector<std::string> heads = {
      "",
      "null",
      "[]",
      "{\"url\":1}",
      "{",
      "{\"url\":\"https://h/\",\"method\":\"GET\",\"headers\":[],\"bodyBytes\":0} x",
      std::string("\xff\xfe", 2),
      std::string(100000, '['),
  };
  Child c;
  skip_hello(c);
  for (std::size_t i = 0; i < heads.size(); ++i)
    c.write_frame(kRequestHead, static_cast<std::uint32_t>(100 + i), heads[i]);
  c.close_stdin();
  auto frames = c.read_all();
  ASSERT_EQ(frames.size(), heads.size());
  for (std::size_t i = 0; i < heads.size(); ++i) {
    EXPECT_EQ(frames[i].id, 100 + i);
    auto e = error_of(frames[i]);
    EXPECT_EQ(e["code"], "bad-request");
    EXPECT_EQ(e["message"].get<std::string>().rfind("request head: ", 0), 0u) << e;
    EXPECT_EQ(frames[i].payload.find("{\"code\":\"bad-request\",\"message\":"), 0u);
  }
  EXPECT_EQ(c.wait_exit(), 0);
}

TEST(FrameChannel, BodyLengthMismatch) {
  Child c;
  skip_hello(c);
  // Too long: reported at the REQUEST_BODY that crosses the length; REQUEST_END ignored.
  c.write_frame(kRequestHead, 1, head_text("https://127.0.0.1:1/", "POST", 10));
  c.write_frame(kRequestBody, 1, "aaaa");
  c.write_frame(kRequestBody, 1, "bbbb");
  c.write_frame(kRequestBody, 1, "cccc");
  c.write_frame(kRequestEnd, 1);
  // Too short at REQUEST_END.
  c.write_frame(kRequestHead, 2, head_text("https://127.0.0.1:1/", "POST", 10));
  c.write_frame(kRequestBody, 2, "aaaa");
  c.write_frame(kRequestEnd, 2);
  c.close_stdin();
  auto frames = c.read_all();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].id, 1u);
  EXPECT_EQ(frames[0].payload,
            R"({"code":"body-mismatch","message":"announced 10 body bytes, received 12 before REQUEST_END"})");
  EXPECT_EQ(frames[1].id, 2u);
  EXPECT_EQ(frames[1].payload, R"({"code":"body-mismatch","message":"announced 10 body bytes, received 4"})");
  EXPECT_EQ(c.wait_exit(), 0);
}

TEST(FrameChannel, RequestLifecycleRules) {
  Child c;
  skip_hello(c);
  // Exact body in pieces of 0, 10 and 0 bytes starts the request.
  c.write_frame(kRequestHead, 1, head_text("http://h/", "POST", 10));
  c.write_frame(kRequestBody, 1, "");
  c.write_frame(kRequestBody, 1, "0123456789");
  c.write_frame(kRequestBody, 1, "");
  c.write_frame(kRequestEnd, 1);
  // A cancelled pending request: its later body and end are ignored.
  c.write_frame(kRequestHead, 2, head_text("http://h/", "POST", 3));
  c.write_frame(kRequestCancel, 2);
  c.write_frame(kRequestBody, 2, "abc");
  c.write_frame(kRequestEnd, 2);
  // A second head for a pending id replaces the first; the body counts toward it.
  c.write_frame(kRequestHead, 3, head_text("http://h/", "POST", 100));
  c.write_frame(kRequestHead, 3, head_text("http://h/", "POST", 2));
  c.write_frame(kRequestBody, 3, "ab");
  c.write_frame(kRequestEnd, 3);
  // A head that fails to parse leaves a pending request of that id alone.
  c.write_frame(kRequestHead, 4, head_text("http://h/", "POST", 1));
  c.write_frame(kRequestHead, 4, "{");
  c.write_frame(kRequestBody, 4, "z");
  c.write_frame(kRequestEnd, 4);
  // bodyBytes 0 starts at once; later body and end frames for it are ignored.
  c.write_frame(kRequestHead, 5, head_text("http://h/"));
  c.write_frame(kRequestBody, 5, "ignored");
  c.write_frame(kRequestEnd, 5);
  c.close_stdin();

  std::map<std::uint32_t, std::vector<std::string>> by_id;
  for (auto& f : c.read_all()) by_id[f.id].push_back(f.payload);
  const std::string not_https = R"({"code":"bad-request","message":"HTTP/3 targets must be https://"})";
  EXPECT_EQ(by_id[1], std::vector<std::string>{not_https});
  EXPECT_EQ(by_id.count(2), 0u);
  EXPECT_EQ(by_id[3], std::vector<std::string>{not_https});
  ASSERT_EQ(by_id[4].size(), 2u);
  EXPECT_EQ(by_id[4][0].rfind(R"({"code":"bad-request","message":"request head: )", 0), 0u);
  EXPECT_EQ(by_id[4][1], not_https);
  EXPECT_EQ(by_id[5], std::vector<std::string>{not_https});
  EXPECT_EQ(c.wait_exit(), 0);
}

TEST(FrameChannel, EndOfInputWaitsForRunningRequests) {
  Child c;
  skip_hello(c);
  constexpr int n = 200;
  for (int i = 0; i < n; ++i)
    c.write_frame(kRequestHead, static_cast<std::uint32_t>(i), head_text("https://127.0.0.1:9/"));
  c.write_frame(kRequestHead, 9999, head_text("https://127.0.0.1:9/", "POST", 5));  // stays pending
  c.close_stdin();
  auto frames = c.read_all();
  EXPECT_EQ(frames.size(), static_cast<std::size_t>(n));
  std::set<std::uint32_t> ids;
  for (auto& f : frames) {
    EXPECT_EQ(f.kind, kRequestError);
    ids.insert(f.id);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(ids.count(9999), 0u);
  EXPECT_EQ(c.wait_exit(), 0);
}

TEST(FrameChannel, SlowHostHoldsBackWithoutLoss) {
  Child c;
  skip_hello(c);
  // Each 10-byte input frame yields a ~110-byte error frame: the output pipe and queue fill
  // long before the input is written, and then the input pipe fills too.
  constexpr int n = 20000;
  std::string all;
  for (int i = 0; i < n; ++i) all += frame_bytes(kRequestHead, static_cast<std::uint32_t>(i), "{");
  // Write everything from a thread: the writes must stall while we do not read.
  std::atomic<std::size_t> written{0};
  std::thread writer([&] {
    for (std::size_t off = 0; off < all.size(); off += 1000) {
      c.write_raw(std::string_view(all).substr(off, 1000));
      written = off + 1000;
    }
    c.close_stdin();
  });
  // Stalled: both pipes full, and the writer not moved for 50 ms.
  // A pipe holds 16 pages; a write that does not fit the last page's rest starts the next
  // one. The input pipe takes our 1000-byte writes, so full it holds 64000 bytes. quicdial
  // writes its output in batches of whole frames of up to a page (PIPE_BUF) on the portable
  // layer, and a batch of just over half a page takes a page of its own: full, the output
  // pipe holds at least 16 half pages (47944 bytes were seen).
  constexpr std::size_t kInputFull = 48 * 1024;
  constexpr std::size_t kOutputFull = 32 * 1024;
  std::size_t stalled_at = 0;
  auto moved_at = std::chrono::steady_clock::now();
  const bool stalled = poll_until(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (const std::size_t at = written.load(); at != stalled_at) {
          stalled_at = at;
          moved_at = now;
        }
        return c.stdout_unread() > kOutputFull && c.stdin_unread() > kInputFull && now - moved_at >= 50ms;
      },
      10s);
  EXPECT_TRUE(stalled) << "quicdial kept reading while its output was not taken: " << c.stdin_unread()
                       << " bytes unread in its stdin, " << c.stdout_unread() << " in its stdout";
  EXPECT_LT(stalled_at, all.size()) << "quicdial kept reading while its output was not taken";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(written.load(), stalled_at) << "input kept moving without output being read";
  auto frames = c.read_all(30s);
  writer.join();
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(frames[i].id, static_cast<std::uint32_t>(i));
    EXPECT_EQ(frames[i].kind, kRequestError);
  }
  EXPECT_EQ(c.wait_exit(), 0);
}

TEST(FrameChannel, HostClosingStdoutDoesNotStopInput) {
  Child c;
  skip_hello(c);
  c.close_stdout();
  for (int i = 0; i < 500; ++i) c.write_frame(kRequestHead, static_cast<std::uint32_t>(i), "{");
  c.write_frame(0x05, 1);  // still read and reported after the writer has gone
  c.close_stdin();
  EXPECT_EQ(c.wait_exit(), 0);
  EXPECT_NE(c.stderr_text().find("quicdial: unknown frame type 0x05 for id 1\n"), std::string::npos);
}

TEST(FrameChannel, ClosedStandardDescriptorsBecomeDevNull) {
  // A descriptor closed at start is /dev/null, not the next one quicdial opens: a closed
  // stdin is an empty one, so the process ends at once; a closed stdout or stderr takes
  // what is written to it and nothing else changes.
  struct Case {
    int fd;
    ChildStreams streams;
  };
  const Case cases[] = {
      {0, {.in = StdStream::closed}},
      {1, {.out = StdStream::closed}},
      {2, {.err = StdStream::closed}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("descriptor " + std::to_string(k.fd));
    Child c(QUICDIAL_BIN, k.streams);
    if (k.fd == 1) {
      // No HELLO to wait for: the line of an unknown kind shows that the main loop runs.
      c.write_frame(0x05, 1);
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (c.stderr_text().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(c.stderr_text(), "quicdial: unknown frame type 0x05 for id 1\n");
    } else {
      skip_hello(c);
    }
    if (k.fd == 0) {
      // An empty stdin ends quicdial right after HELLO: it may be gone (and its
      // descriptors with it) before they can be looked at; while it is there, 0 is
      // /dev/null.
      const std::string target = fd_target(c.pid(), 0);
      if (!target.empty()) {
        EXPECT_EQ(target, "/dev/null");
      }
    } else {
      EXPECT_EQ(fd_target(c.pid(), k.fd), "/dev/null");
    }
    if (k.fd == 2) {
      c.write_frame(0x05, 1);
      c.write_frame(kRequestHead, 2, "{");
      auto f = c.read_frame();
      ASSERT_TRUE(f);
      EXPECT_EQ(error_of(*f)["code"], "bad-request");
    }
    if (k.fd != 0) c.close_stdin();
    EXPECT_EQ(c.wait_exit(5s), 0);
  }
}

// expect_served_past_unread_stderr: 4000 lines of about 45 bytes on a standard error
// that nobody reads, well past what a pipe or a terminal queues, then a malformed head:
// its answer comes all the same, and the end of input ends quicdial cleanly.
void expect_served_past_unread_stderr(Child& c) {
  std::string unknown;
  for (std::uint32_t i = 0; i < 4000; ++i) unknown += frame_bytes(0x05, i, "");
  c.write_raw(unknown);
  c.write_frame(kRequestHead, 7, "{");
  auto f = c.read_frame(5s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->id, 7u);
  EXPECT_EQ(error_of(*f)["code"], "bad-request");
  c.close_stdin();
  EXPECT_EQ(c.wait_exit(), 0);
}

TEST(FrameChannel, UnreadStderrHoldsNothingUp) {
  // The host never reads stderr: once its pipe is full the lines are dropped, and the
  // frames after them are handled as ever.
  Child c(QUICDIAL_BIN, {.err = StdStream::unread_pipe});
  skip_hello(c);
  expect_served_past_unread_stderr(c);
}

// Standard error on a terminal: a line reaches a terminal that is read (the portable
// path writes it through a non-blocking descriptor of its own on the terminal, as the
// Linux path does, so that no line hangs on poll(2), which Darwin's refuses for
// terminals), and a terminal whose reader stopped (its queue full) holds nothing up.
TEST(FrameChannel, StderrOnATerminal) {
  Child c(QUICDIAL_BIN, {.err = StdStream::terminal});
  skip_hello(c);
  c.write_frame(0x05, 1);
  std::string shown;
  const std::string line = "quicdial: unknown frame type 0x05 for id 1\n";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (shown.find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{c.terminal_fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    char buf[256];
    const ssize_t n = ::read(c.terminal_fd(), buf, sizeof buf);
    if (n > 0) shown.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(shown, line);
  // No longer read from here on.
  expect_served_past_unread_stderr(c);
}

TEST(FrameChannel, RegularFilesAndDevNull) {
  char dir_tmpl[] = "/tmp/quicdial-files-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir_tmpl));
  const std::string dir = dir_tmpl;
  {
    std::ofstream in(dir + "/in", std::ios::binary);
    in << frame_bytes(kRequestHead, 42, "[") << frame_bytes(kRequestHead, 43, head_text("ftp://x/"));
  }
  const std::string bin = QUICDIAL_BIN;
  ASSERT_EQ(std::system((bin + " < " + dir + "/in > " + dir + "/out 2>" + dir + "/err").c_str()), 0);
  std::ifstream out(dir + "/out", std::ios::binary);
  std::stringstream ss;
  ss << out.rdbuf();
  const std::string bytes = ss.str();
  ASSERT_GT(bytes.size(), 40u);
  EXPECT_EQ(bytes.substr(0, 40),
            std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x1f", 9) + R"({"protocol":3,"helper":"0.1.0"})");
  EXPECT_NE(bytes.find(std::string("\x2e\x00\x00\x00\x2a", 5)), std::string::npos);
  EXPECT_NE(bytes.find(std::string("\x2e\x00\x00\x00\x2b", 5)), std::string::npos);
  // /dev/null on both sides: HELLO goes nowhere, input ends at once.
  EXPECT_EQ(std::system((bin + " < /dev/null > /dev/null").c_str()), 0);
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace quicdial::test
