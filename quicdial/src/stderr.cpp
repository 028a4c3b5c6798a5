#include "stderr.hpp"

#include <cerrno>
#include <climits>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quicdial {

namespace {

// StderrSink: how the lines reach standard error without waiting.
//
// O_NONBLOCK is not set on descriptor 2 itself: that flag belongs to the open file
// description, which the host and its other children may share (a terminal, a log pipe),
// and their blocking writes would start failing with EAGAIN. A pipe, FIFO or terminal is
// opened anew through /proc/self/fd/2 instead: a description of our own on the same pipe
// or device, non-blocking for us alone. A socket takes MSG_DONTWAIT per send. A regular
// file or block device never waits for a reader and keeps descriptor 2 (and its shared
// offset).
struct StderrSink {
  enum class How {
    none,        // standard error is closed
    write,       // write(2) to `fd`, which never waits for a reader
    send,        // send(2) with MSG_DONTWAIT on the socket `fd`
    poll_first,  // descriptor 2 could not be opened anew: write only what poll lets through
  };
  How how = How::none;
  int fd = -1;

  static StderrSink open() {
    struct stat st {};
    if (::fstat(2, &st) != 0) return {};
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return {How::write, 2};
    if (S_ISSOCK(st.st_mode)) return {How::send, 2};
    const int flags = ::fcntl(2, F_GETFL);
    if (flags != -1 && (flags & O_NONBLOCK)) return {How::write, 2};
    const int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) return {How::write, fd};
    return {How::poll_first, 2};
  }
};

// put: writes buf[0, len) on `sink` as far as it goes without waiting.
void put(const StderrSink& sink, const char* buf, std::size_t len) {
  if (sink.how == StderrSink::How::poll_first) {
    // Another writer may fill the pipe between the poll and the write; this fallback only
    // narrows the wait to that race.
    pollfd p{sink.fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return;
  }
  std::size_t off = 0;
  while (off < len) {
    const ssize_t n = sink.how == StderrSink::How::send
                          ? ::send(sink.fd, buf + off, len - off, MSG_DONTWAIT | MSG_NOSIGNAL)
                          : ::write(sink.fd, buf + off, len - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EAGAIN (no room: the rest is dropped), EPIPE, or another failure
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

void write_stderr_line(std::string_view line) {
  static const StderrSink sink = StderrSink::open();
  if (sink.how == StderrSink::How::none) return;
  std::string buf(line.substr(0, PIPE_BUF - 1));
  buf.push_back('\n');
  put(sink, buf.data(), buf.size());
}

}  // namespace quicdial
