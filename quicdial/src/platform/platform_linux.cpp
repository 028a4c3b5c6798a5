// platform_linux.cpp: the platform facilities on Linux, with the calls that make them fast
// there: futex waits, pwritev2 with RWF_NOWAIT, UDP GSO and GRO, the socket error queue.
#include "platform.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace quicdial::platform {

// Process-private futexes on the word itself.
void wait_on_word(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void wake_word_waiters(std::atomic<std::uint32_t>& word) {
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

NowaitWriter::NowaitWriter(int fd) : fd_(fd), kind_(0) {}

// pwritev2 with RWF_NOWAIT fails with EAGAIN instead of waiting for room in a pipe or
// socket. Descriptors that cannot take the flag (regular files, /dev/null, older kernels)
// fail with EOPNOTSUPP, EINVAL, ENOSYS or ESPIPE, which all mean "never on this one".
ssize_t NowaitWriter::write(const iovec* iov, int n) {
  const ssize_t written = ::pwritev2(fd_, iov, n, -1, RWF_NOWAIT);
  if (written < 0 && (errno == EINVAL || errno == ENOSYS || errno == ESPIPE)) errno = EOPNOTSUPP;
  return written;
}

// RWF_NOWAIT writes as much as the pipe or socket has room for.
std::size_t NowaitWriter::limit() const { return SIZE_MAX; }

int poll_one(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  const int ready = ::poll(&p, 1, timeout_ms);
  return ready <= 0 ? ready : p.revents;
}

// /proc/self/fd/N opens the pipe, FIFO or terminal itself again (for a socket it fails).
int reopen_nonblocking(int fd) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

namespace {

// preinit_standard_descriptors: the Linux entry of open_closed_standard_descriptors, run
// from .preinit_array before any shared library's initialiser (GnuTLS opens descriptors in
// its own) and before any constructor of the program, so that nothing has opened a
// descriptor yet.
void preinit_standard_descriptors(int, char**, char**) { open_closed_standard_descriptors(); }

[[gnu::section(".preinit_array"),
  gnu::used]] void (*standard_descriptors_first)(int, char**, char**) = &preinit_standard_descriptors;

void set_int_option(int fd, int level, int name, int value) {
  // Best effort: a kernel without the option still gives a working socket.
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

// drain_error_queue: with IP_RECVERR every ICMP report also waits in the error queue, and
// keeps the socket signalling an error until it is read; the pending errno was already
// taken by the failing call.
void drain_error_queue(int fd) {
  std::uint8_t data[256];
  std::uint8_t control[512];
  for (int i = 0; i < 64; ++i) {
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
  }
}

}  // namespace

int open_udp_socket(int family) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return -errno;
  if (family == AF_INET6) {
    set_int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    set_int_option(fd, IPPROTO_IPV6, IPV6_RECVERR, 1);
    // Don't fragment: ngtcp2's path MTU probes must be dropped, not split.
    set_int_option(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_DO);
  } else {
    set_int_option(fd, IPPROTO_IP, IP_RECVERR, 1);
    set_int_option(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO);
  }
  // UDP GRO: the kernel hands over a sender's burst of equal-sized datagrams (a GSO send,
  // as QUIC servers make them) in one receive call instead of one call per datagram.
  set_int_option(fd, SOL_UDP, UDP_GRO, 1);
  return fd;
}

bool udp_dont_fragment() { return true; }

int udp_send(int fd, const std::uint8_t* data, std::size_t len, std::size_t segment) {
  iovec iov{const_cast<std::uint8_t*>(data), len};
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (segment > 0 && segment < len) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
  }
  for (;;) {
    const auto n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return 0;
    if (errno == EINTR) continue;
    const int err = errno == EWOULDBLOCK ? EAGAIN : errno;
    if (err != EAGAIN && err != ENOBUFS) drain_error_queue(fd);
    return err;
  }
}

std::ptrdiff_t udp_receive(int fd, std::uint8_t* buf, std::size_t cap, std::size_t& segment) {
  for (;;) {
    iovec iov{buf, cap};
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const auto n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
    if (n >= 0) {
      // Truncated: not QUIC packets of ours.
      if (static_cast<std::size_t>(n) > cap || (msg.msg_flags & MSG_TRUNC)) continue;
      segment = static_cast<std::size_t>(n);
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof size);
          if (size > 0) segment = static_cast<std::size_t>(size);
        }
      }
      return n;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -EAGAIN;
    const int err = errno;
    drain_error_queue(fd);
    return -err;
  }
}

}  // namespace quicdial::platform
