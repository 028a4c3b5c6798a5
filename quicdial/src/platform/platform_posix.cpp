// platform_posix.cpp: the platform facilities from POSIX calls alone (plus SO_NOSIGPIPE,
// MSG_DONTWAIT, IP_DONTFRAG and IPV6_DONTFRAG where the system defines them), for macOS
// and any other POSIX system; on Linux with -DQUICDIAL_PORTABLE=ON. What it gives up
// against platform_linux.cpp: one datagram per system call (no GSO or GRO), path MTU
// probing only where the system has a don't-fragment option (macOS and the BSDs, not
// Linux), writes without waiting only to pipes and stream sockets, and to pipes at most
// PIPE_BUF bytes at a time.
#include "platform.hpp"

#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quicdial::platform {

namespace {

// WordBucket: the mutex and condition variable that the waiters on the words hashed to
// it share. A waiter checks its word under the mutex and sleeps on the condition
// variable; a waker takes the mutex after changing the word, so a waiter that saw the
// old value is already asleep and gets the notification.
struct WordBucket {
  std::mutex mutex;
  std::condition_variable cv;
};

// kWordBuckets: how many buckets the words share. Few words are ever waited on (one per
// channel); a collision only costs a spurious wake-up.
constexpr std::size_t kWordBuckets = 16;

WordBucket& bucket_of(const void* word) {
  // Never destroyed: a detached thread may still wait on one while the process exits.
  static WordBucket* const buckets = new WordBucket[kWordBuckets];
  const auto h = reinterpret_cast<std::uintptr_t>(word);
  return buckets[(h >> 4) % kWordBuckets];
}

}  // namespace

void wait_on_word(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
  WordBucket& b = bucket_of(&word);
  std::unique_lock lock(b.mutex);
  if (word.load(std::memory_order_acquire) == seen) b.cv.wait(lock);
}

void wake_word_waiters(std::atomic<std::uint32_t>& word) {
  WordBucket& b = bucket_of(&word);
  { std::lock_guard lock(b.mutex); }
  b.cv.notify_all();
}

namespace {

// WriterKind: how NowaitWriter writes to its descriptor.
enum WriterKind : int {
  kUnsupported = 0,  // every write fails with EOPNOTSUPP
  kPipe = 1,         // poll(2) for room, then at most PIPE_BUF bytes (see below)
  kStream = 2,       // a stream socket: sendmsg(2) with MSG_DONTWAIT
};

constexpr int kMaxVecs = 64;

int writer_kind(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return kUnsupported;
  if (S_ISFIFO(st.st_mode)) return kPipe;
#ifdef MSG_DONTWAIT
  if (S_ISSOCK(st.st_mode)) {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM) return kStream;
  }
#endif
  return kUnsupported;
}

// clip: copies the leading parts of iov[0..n) that hold at most `limit` bytes into
// `out` (room for kMaxVecs); returns their count.
int clip(const iovec* iov, int n, std::size_t limit, iovec* out) {
  int k = 0;
  for (int i = 0; i < n && k < kMaxVecs && limit > 0; ++i) {
    const std::size_t len = std::min(iov[i].iov_len, limit);
    out[k++] = iovec{iov[i].iov_base, len};
    limit -= len;
  }
  return k;
}

}  // namespace

NowaitWriter::NowaitWriter(int fd) : fd_(fd), kind_(writer_kind(fd)) {}

ssize_t NowaitWriter::write(const iovec* iov, int n) {
  iovec part[kMaxVecs];
  switch (kind_) {
    case kPipe: {
      // poll(2) reports a pipe writable once it has room for PIPE_BUF bytes, and a
      // blocking write of at most PIPE_BUF bytes waits only for that room. With no other
      // writer, room seen now is still there for the write. A pipe whose reader has gone
      // reports an error (POLLERR, and no POLLOUT while its buffer is full): the write
      // then fails at once with EPIPE, which the caller must see rather than a full pipe
      // that it would wait on for ever.
      pollfd p{fd_, POLLOUT, 0};
      const int ready = ::poll(&p, 1, 0);
      if (ready < 0) return -1;
      if (ready == 0 || !(p.revents & (POLLOUT | POLLERR | POLLHUP))) {
        errno = EAGAIN;
        return -1;
      }
      return ::writev(fd_, part, clip(iov, n, PIPE_BUF, part));
    }
#ifdef MSG_DONTWAIT
    case kStream: {
      msghdr msg{};
      msg.msg_iov = part;
      msg.msg_iovlen = clip(iov, n, SSIZE_MAX, part);
      return ::sendmsg(fd_, &msg, MSG_DONTWAIT);
    }
#endif
    default:
      errno = EOPNOTSUPP;
      return -1;
  }
}

std::size_t NowaitWriter::limit() const { return kind_ == kPipe ? PIPE_BUF : SIZE_MAX; }

// reopen_nonblocking: a terminal is opened anew by its name; the result must be the same
// device, in case the name went to another terminal meanwhile. POSIX has no way to open
// the file behind a pipe descriptor anew.
int reopen_nonblocking(int fd) {
  if (!::isatty(fd)) return -1;
  char name[256];
  if (::ttyname_r(fd, name, sizeof name) != 0) return -1;
  const int own = ::open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own < 0) return -1;
  struct stat was {};
  struct stat now {};
  if (::fstat(fd, &was) != 0 || ::fstat(own, &now) != 0 || !S_ISCHR(now.st_mode) || now.st_rdev != was.st_rdev) {
    ::close(own);
    return -1;
  }
  return own;
}

int poll_one(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  const int ready = ::poll(&p, 1, timeout_ms);
  if (ready <= 0) return ready;
  // POLLNVAL for a descriptor that is open: a device that this system's poll(2) refuses
  // (Darwin: terminals). select(2) takes every descriptor below FD_SETSIZE.
  if (!(p.revents & POLLNVAL) || ::fcntl(fd, F_GETFD) == -1 || fd >= FD_SETSIZE) return p.revents;
  fd_set in;
  fd_set out;
  FD_ZERO(&in);
  FD_ZERO(&out);
  if (events & POLLIN) FD_SET(fd, &in);
  if (events & POLLOUT) FD_SET(fd, &out);
  timeval limit{timeout_ms / 1000, static_cast<decltype(timeval::tv_usec)>(timeout_ms % 1000 * 1000)};
  const int n = ::select(fd + 1, &in, &out, nullptr, timeout_ms < 0 ? nullptr : &limit);
  if (n <= 0) return n;
  return (FD_ISSET(fd, &in) ? POLLIN : 0) | (FD_ISSET(fd, &out) ? POLLOUT : 0);
}

namespace {

void set_int_option(int fd, int level, int name, int value) {
  // Best effort: a system without the option still gives a working socket.
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

// set_dont_fragment: makes the UDP socket `fd` of `family` refuse to fragment, so that a
// datagram larger than the path fails (EMSGSIZE) or is dropped. An IPv6 socket that
// reaches IPv4 addresses gets the IPv4 option as well, where the system takes it there.
bool set_dont_fragment([[maybe_unused]] int fd, [[maybe_unused]] int family) {
#if defined(IP_DONTFRAG) && defined(IPV6_DONTFRAG)
  const int on = 1;
  if (family == AF_INET) return ::setsockopt(fd, IPPROTO_IP, IP_DONTFRAG, &on, sizeof on) == 0;
  (void)::setsockopt(fd, IPPROTO_IP, IP_DONTFRAG, &on, sizeof on);
  return ::setsockopt(fd, IPPROTO_IPV6, IPV6_DONTFRAG, &on, sizeof on) == 0;
#else
  return false;
#endif
}

// add_flag: sets `flag` in the descriptor flags (F_GETFD/F_SETFD) or the status flags
// (F_GETFL/F_SETFL) of `fd`. Returns false with errno set on failure.
bool add_flag(int fd, int get, int set, int flag) {
  const int flags = ::fcntl(fd, get);
  return flags >= 0 && ::fcntl(fd, set, flags | flag) == 0;
}

}  // namespace

// The close-on-exec flag comes just after socket(2): quicdial starts no other program, so
// no exec can slip in between.
int open_udp_socket(int family) {
  const int fd = ::socket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) return -errno;
  if (!add_flag(fd, F_GETFD, F_SETFD, FD_CLOEXEC) || !add_flag(fd, F_GETFL, F_SETFL, O_NONBLOCK)) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
#ifdef SO_NOSIGPIPE
  set_int_option(fd, SOL_SOCKET, SO_NOSIGPIPE, 1);
#endif
  if (family == AF_INET6) set_int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
  // Once udp_dont_fragment() has promised it, a socket without it is a failure: a path
  // MTU probe that went out in fragments would raise the packet size past the path.
  if (udp_dont_fragment() && !set_dont_fragment(fd, family)) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  return fd;
}

// udp_dont_fragment: asked of the system once, on a socket of each family: a system may
// define the options in its headers and still refuse them (a release older than the
// headers).
bool udp_dont_fragment() {
  static const bool taken = [] {
    for (const int family : {AF_INET, AF_INET6}) {
      const int fd = ::socket(family, SOCK_DGRAM, IPPROTO_UDP);
      if (fd < 0) continue;  // no such family here: open_udp_socket fails for it anyway
      const bool ok = set_dont_fragment(fd, family);
      ::close(fd);
      if (!ok) return false;
    }
    return true;
  }();
  return taken;
}

int udp_send(int fd, const std::uint8_t* data, std::size_t len, std::size_t segment) {
  if (segment > 0 && segment < len) return EINVAL;  // one datagram per call
  iovec iov{const_cast<std::uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  for (;;) {
    if (::sendmsg(fd, &msg, 0) >= 0) return 0;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? EAGAIN : errno;
  }
}

// An ICMP report for a connected socket is kept as the socket's pending error, which the
// next send or receive returns once (on Linux too, without IP_RECVERR, for the reports
// that mean the peer cannot be reached).
std::ptrdiff_t udp_receive(int fd, std::uint8_t* buf, std::size_t cap, std::size_t& segment) {
  for (;;) {
    iovec iov{buf, cap};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const auto n = ::recvmsg(fd, &msg, 0);
    if (n >= 0) {
      if (msg.msg_flags & MSG_TRUNC) continue;  // truncated: not a QUIC packet of ours
      segment = static_cast<std::size_t>(n);
      return n;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -EAGAIN;
    return -errno;
  }
}

}  // namespace quicdial::platform
