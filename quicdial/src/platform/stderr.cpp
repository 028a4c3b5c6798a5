#include "stderr.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <string>

#include "platform.hpp"

namespace quicdial {

namespace {

// StderrSink: how the lines reach standard error without waiting.
//
// O_NONBLOCK is not set on descriptor 2 itself: that flag belongs to the open file
// description, which the host and its other children may share (a terminal, a log pipe),
// and their blocking writes would start failing with EAGAIN. Where the platform can, a
// pipe, FIFO or terminal is opened anew instead: a description of our own on the same
// pipe or device, non-blocking for us alone. Otherwise the platform's NowaitWriter writes
// to descriptor 2 (a pipe or a stream socket); a regular file or block device never waits
// for a reader and keeps descriptor 2 (and its shared offset).
class StderrSink {
 public:
  StderrSink() {
    struct stat st {};
    if (::fstat(2, &st) != 0) return;
    const int flags = ::fcntl(2, F_GETFL);
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || (flags != -1 && (flags & O_NONBLOCK))) {
      how_ = How::write;
      fd_ = 2;
    } else if (const int own = platform::reopen_nonblocking(2); own >= 0) {
      how_ = How::write;
      fd_ = own;
    } else {
      how_ = How::nowait;
      fd_ = 2;
    }
  }

  // put: writes buf[0, len) as far as it goes without waiting; the rest is dropped.
  void put(const char* buf, std::size_t len) {
    if (how_ == How::none) return;
    // One writer at a time: NowaitWriter's room check holds only without another writer,
    // and a line must not be interleaved with another thread's.
    std::lock_guard lock(mutex_);
    std::size_t off = 0;
    while (off < len) {
      const ssize_t n = write_some(buf + off, len - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // EAGAIN (no room: the rest is dropped), EPIPE, or another failure
      off += static_cast<std::size_t>(n);
    }
  }

 private:
  enum class How {
    none,        // standard error is closed
    write,       // write(2) to fd_, which never waits for a reader
    nowait,      // platform::NowaitWriter on fd_
    poll_first,  // a descriptor NowaitWriter cannot serve and that could not be reopened
  };

  ssize_t write_some(const char* buf, std::size_t len) {
    if (how_ == How::nowait) {
      const iovec iov{const_cast<char*>(buf), len};
      const ssize_t n = nowait_.write(&iov, 1);
      if (n >= 0 || errno != EOPNOTSUPP) return n;
      how_ = How::poll_first;
    }
    if (how_ == How::poll_first) {
      // Another process may fill the device between the poll and the write; this last
      // resort only narrows the wait to that race.
      const int ready = platform::poll_one(fd_, POLLOUT, 0);
      if (ready <= 0 || !(ready & POLLOUT)) return 0;
    }
    return ::write(fd_, buf, len);
  }

  How how_ = How::none;
  int fd_ = -1;
  platform::NowaitWriter nowait_{2};
  std::mutex mutex_;
};

}  // namespace

void write_stderr_line(std::string_view line) {
  static StderrSink sink;
  std::string buf(line.substr(0, PIPE_BUF - 1));
  buf.push_back('\n');
  sink.put(buf.data(), buf.size());
}

}  // namespace quicdial
