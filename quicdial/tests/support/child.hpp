// child.hpp: runs the real quicdial binary over pipes for end-to-end tests, frame by
// frame on the wire; support/host.hpp builds the host's view of requests on it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framing.hpp"
#include "support/frame_kinds.hpp"

namespace quicdial::test {

// OutFrame: one frame read back from quicdial's standard output.
struct OutFrame {
  std::uint8_t kind = 0;
  std::uint32_t id = 0;
  std::string payload;
};

// StdStream: how Child hands quicdial one of its standard descriptors.
enum class StdStream {
  usual,        // stdin and stdout: a pipe to the test; stderr: a temporary file
  closed,       // not open when quicdial starts
  unread_pipe,  // stderr only: a pipe whose read end the test holds and never reads
  terminal,     // stderr only: a pseudo-terminal (no output processing); the test holds
                // its other side (Child::terminal_fd) and reads it or not
};

// ChildStreams: quicdial's descriptors 0, 1 and 2.
struct ChildStreams {
  StdStream in = StdStream::usual;
  StdStream out = StdStream::usual;
  StdStream err = StdStream::usual;
};

// Child: quicdial with its stdin and stdout on pipes and its stderr in a temporary file,
// unless `streams` says otherwise.
class Child {
 public:
  explicit Child(std::string binary = QUICDIAL_BIN, ChildStreams streams = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void write_raw(std::string_view bytes);
  void write_frame(std::uint8_t kind, std::uint32_t id, std::string_view payload = {});
  void close_stdin();
  // close_stdout: closes our read end of quicdial's standard output.
  void close_stdout();

  // read_frame: the next frame, or nullopt at end of output, when the output ends inside
  // a frame, or after `timeout` (the frame then may be left half read).
  std::optional<OutFrame> read_frame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // read_all: the frames read until quicdial closes its stdout, the output ends inside a
  // frame or `timeout` passes; `timeout` bounds the whole call, not each frame.
  std::vector<OutFrame> read_all(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // next_frame: the next frame when output arrives within `timeout` (polled first, so a
  // timeout never leaves half a frame read); nullopt when nothing came in time, or, with
  // `ended` set, when the output ended or a frame it began did not complete within 10 s.
  std::optional<OutFrame> next_frame(std::chrono::milliseconds timeout, bool& ended);

  // wait_exit: the exit status, or -1 when it does not exit within `timeout`
  // (the child is then killed).
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string stderr_text() const;
  int pid() const { return pid_; }
  // stdin_unread: bytes written to quicdial's stdin that it has not read yet.
  std::size_t stdin_unread() const;
  // stdout_unread: bytes quicdial wrote to its stdout that the test has not read yet.
  std::size_t stdout_unread() const;
  // terminal_fd: the test's side of a `terminal` stderr, where quicdial's lines arrive.
  int terminal_fd() const { return terminal_fd_; }

 private:
  // readable_within: whether a byte of output arrives within `timeout`.
  bool readable_within(std::chrono::milliseconds timeout);
  bool read_exact(char* buf, std::size_t len, std::chrono::steady_clock::time_point deadline);

  int pid_ = -1;
  // in_fd_: our write end of its stdin; atomic, as a test may close stdin from a writer
  // thread while it watches the pipe (stdin_unread).
  std::atomic<int> in_fd_{-1};
  int out_fd_ = -1;  // our read end of its stdout
  std::string err_path_;
  int unread_err_fd_ = -1;  // our read end of an unread_pipe stderr
  int terminal_fd_ = -1;    // the controlling side of a terminal stderr
  int status_ = -2;
};

// fd_target: what descriptor `fd` of process `pid` refers to ("/dev/null", "pipe:[...]",
// "anon_inode:[eventfd]"...), or "" when it is not open.
std::string fd_target(int pid, int fd);

// open_sockets: how many sockets process `pid` holds (quicdial holds one UDP socket per
// connection and no other).
int open_sockets(int pid);

// poll_until: whether `condition` holds within `timeout`, looked at every 2 ms.
bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// frame_bytes: one frame in wire form as a string.
std::string frame_bytes(std::uint8_t kind, std::uint32_t id, std::string_view payload);

}  // namespace quicdial::test
