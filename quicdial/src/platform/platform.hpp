// platform.hpp: the operating-system facilities quicdial needs that systems provide
// differently, named by what the layers above use them for. Nothing outside
// platform_*.cpp makes a system-specific call.
//
// The build compiles exactly one implementation:
//   platform_linux.cpp  futex waits, pwritev2 with RWF_NOWAIT, socket flags given to
//                       socket(2), the socket error queue (IP_RECVERR), path MTU
//                       discovery's don't-fragment (IP_MTU_DISCOVER), UDP GSO and GRO;
//   platform_posix.cpp  POSIX calls only, all of which macOS 10.12 has, plus
//                       SO_NOSIGPIPE and MSG_DONTWAIT where the system defines them, and
//                       IP_DONTFRAG and IPV6_DONTFRAG where it defines and takes them.
// CMake takes the Linux file on Linux and the portable one on every other system, and on
// Linux too with -DQUICDIAL_PORTABLE=ON. The portable build makes no futex call and calls
// no pwritev2 of its own; its waits rest on the C library's mutex and condition variable
// (on Linux the C library builds those on futexes, which is the system's business, not
// ours), and Asio is built without epoll, eventfd and timerfd, so its reactor waits in
// select(2) and wakes through a pipe.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quicdial::platform {

// --- waiting on a word -----------------------------------------------------------------

// wait_on_word: blocks the calling thread while `word` holds `seen`. It may return
// spuriously: the caller re-checks its condition. Pairs with wake_word_waiters.
void wait_on_word(std::atomic<std::uint32_t>& word, std::uint32_t seen);

// wake_word_waiters: wakes the threads blocked in wait_on_word on `word`; call it after
// changing `word`. A wake-up between the waiter's reading of `seen` and its sleep is not
// lost: the waiter then finds the word changed and returns at once.
void wake_word_waiters(std::atomic<std::uint32_t>& word);

// --- writing without waiting -----------------------------------------------------------

// NowaitWriter: writes to one descriptor from a thread that must never wait for room in
// it. Precondition of every write: no other thread writes to the descriptor meanwhile
// (the portable path reads the room free in a pipe before it writes).
class NowaitWriter {
 public:
  explicit NowaitWriter(int fd);

  // write: writes the leading bytes of iov[0..n) that fit now. Returns the number of
  // bytes written (possibly fewer than all: a partial write), or -1 with errno: EAGAIN
  // when there is no room now, EINTR, EOPNOTSUPP when this descriptor cannot take a
  // write that is sure not to wait (regular files, terminals, /dev/null; the caller
  // stops trying for good), or the failure of the write itself (EPIPE, ...).
  ssize_t write(const iovec* iov, int n);

  // limit: the most bytes one write() may carry on this descriptor: PIPE_BUF for a pipe
  // on the portable path (512 on Darwin, 4096 on Linux), where only that much is sure to
  // find room; SIZE_MAX where the system takes as much as there is room for. A thread
  // that may wait writes more than this with one blocking writev(2) instead of many
  // small writes.
  std::size_t limit() const;

 private:
  int fd_;
  [[maybe_unused]] int kind_;  // how the portable path writes to fd_ (platform_posix.cpp); unused on Linux
};

// reopen_nonblocking: a new write-only descriptor of our own on the pipe, FIFO or terminal
// that `fd` refers to, with O_NONBLOCK on its own open file description, so that the flag
// reaches no other process that shares `fd`'s description. Returns -1 when the system
// cannot open one. The portable path opens terminals alone (by their name, ttyname(3)):
// POSIX has no way to open a pipe anew, and /dev/fd/N duplicates the descriptor (and
// with it the shared flags) instead.
int reopen_nonblocking(int fd);

// poll_one: poll(2) on the one descriptor `fd` for `events`, waiting up to `timeout_ms`
// (-1: without limit). Returns the events seen (0 when the time ran out), or -1 with
// errno. Darwin's poll(2) does not take terminals (it reports POLLNVAL for them);
// select(2) answers for such a descriptor there.
int poll_one(int fd, short events, int timeout_ms);

// --- process start ----------------------------------------------------------------------

// open_closed_standard_descriptors: puts /dev/null on each of descriptors 0, 1 and 2 that
// is closed, so that the next descriptor opened cannot take a standard stream's number.
// On Linux it has already run before the initialisers of every shared library and of the
// program itself (from .preinit_array); calling it again is harmless. Elsewhere the first
// call is the one at the top of main.
void open_closed_standard_descriptors();

// --- UDP sockets ------------------------------------------------------------------------

// open_udp_socket: a new UDP socket of `family` (AF_INET or AF_INET6; an IPv6 socket also
// reaches IPv4 addresses), non-blocking, close-on-exec and raising no SIGPIPE. On Linux it
// also has the error queue for ICMP reports, don't-fragment for path MTU probes and UDP
// GRO. Returns the descriptor, or minus the errno of the failing call.
int open_udp_socket(int family);

// udp_dont_fragment: true when the sockets open_udp_socket makes refuse to fragment, so
// that a path MTU probe larger than the path is dropped instead of split. Without it QUIC
// must not probe, and every packet keeps QUIC's minimum payload of 1200 bytes. Linux:
// IP_MTU_DISCOVER; the portable path: IP_DONTFRAG and IPV6_DONTFRAG where the system
// has and takes both (macOS, the BSDs).
bool udp_dont_fragment();

// udp_send: sends one datagram of `len` bytes from the connected socket `fd`, or, when
// 0 < `segment` < `len`, datagrams of `segment` bytes back to back (the last possibly
// shorter) in one call. Returns 0 or an errno value: EAGAIN or ENOBUFS when the send
// buffer is full (wait for writability, then try again); EIO or EINVAL when the route or
// the system cannot send several datagrams in one call (the portable path never can):
// send them one by one; ECONNREFUSED and the like for an ICMP report.
int udp_send(int fd, const std::uint8_t* data, std::size_t len, std::size_t segment);

// udp_receive: receives one datagram, or one run of datagrams the kernel coalesced (UDP
// GRO, Linux only), from the connected socket `fd` into `buf` (`cap` bytes; a larger
// datagram is dropped). Returns the total size, or minus an errno value (-EAGAIN when
// nothing is queued). `segment` is set to the size of each datagram of the run: the run
// holds datagrams of exactly `segment` bytes back to back, the last possibly shorter; for
// a single datagram it is the returned size. An ICMP report for the socket is returned
// once as its errno (ECONNREFUSED, EHOSTUNREACH, ENETUNREACH, ...), by both paths.
std::ptrdiff_t udp_receive(int fd, std::uint8_t* buf, std::size_t cap, std::size_t& segment);

}  // namespace quicdial::platform
