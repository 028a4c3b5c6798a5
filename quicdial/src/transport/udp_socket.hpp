// udp_socket.hpp: the UDP socket of one QUIC connection.
#pragma once

#include <asio.hpp>

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "result.hpp"

namespace quicdial {

// UdpSocket: a non-blocking, close-on-exec datagram socket of the remote's address
// family, bound to the wildcard address with a port the system chooses, and connected
// to the one remote, so the kernel drops datagrams from anyone else and reports ICMP
// errors (port or host unreachable) on it. Sending and receiving are plain system calls
// on the caller's thread; only the readiness waits go through the I/O context.
// Not thread-safe: the owning connection uses it from its strand alone.
class UdpSocket {
 public:
  // open: makes the socket for `remote`. Err holds strerror text of the failing call.
  // A remote the kernel refuses to connect to (no route, say) is no failure here: the
  // socket then reports that errno through connect_error(), and the connection's
  // handshake fails with it.
  static Result<UdpSocket, std::string> open(const asio::any_io_executor& ex, const asio::ip::udp::endpoint& remote);

  UdpSocket(UdpSocket&&) noexcept = default;
  UdpSocket& operator=(UdpSocket&&) noexcept = default;

  // local_endpoint: the bound address as the socket reported it right after bind: the
  // wildcard address of the family and the chosen port.
  const asio::ip::udp::endpoint& local_endpoint() const { return local_; }
  const asio::ip::udp::endpoint& remote_endpoint() const { return remote_; }
  // local_sockaddr / remote_sockaddr: the same addresses in the form ngtcp2 takes.
  const sockaddr* local_sockaddr() const { return reinterpret_cast<const sockaddr*>(&local_sa_); }
  socklen_t local_socklen() const { return local_len_; }
  const sockaddr* remote_sockaddr() const { return reinterpret_cast<const sockaddr*>(&remote_sa_); }
  socklen_t remote_socklen() const { return remote_len_; }
  // connect_error: errno of a failed connect(2), 0 when connected.
  int connect_error() const { return connect_errno_; }

  // send: sends one datagram of `len` bytes, or, when 0 < `segment` < `len`, datagrams of
  // `segment` bytes back to back (the last possibly shorter) in one call (UDP GSO: the
  // kernel splits them). Returns 0 or an errno value (EAGAIN or ENOBUFS when the send
  // buffer is full: wait for writability and try again; EIO and the like when the route
  // cannot segment: send them one by one).
  int send(const std::uint8_t* data, std::size_t len, std::size_t segment);

  // recv: receives one datagram, or one run of datagrams the kernel coalesced (UDP GRO),
  // into `buf` (of `cap` bytes; a larger one is truncated and dropped). Returns the total
  // size, or minus an errno value (-EAGAIN when nothing is queued). `segment` is set to
  // the size of each coalesced datagram: the run holds datagrams of exactly `segment`
  // bytes back to back, the last one possibly shorter; for a single datagram it is the
  // returned size. An ICMP error queued on the socket is returned once as its errno
  // (ECONNREFUSED, EHOSTUNREACH, ENETUNREACH, ...).
  std::ptrdiff_t recv(std::uint8_t* buf, std::size_t cap, std::size_t& segment);

  // async_wait_readable / async_wait_writable: completes once the socket is ready, or
  // with operation_aborted when the socket is closed.
  template <class Handler>
  void async_wait_readable(Handler&& h) {
    sock_.async_wait(asio::socket_base::wait_read, std::forward<Handler>(h));
  }
  template <class Handler>
  void async_wait_writable(Handler&& h) {
    sock_.async_wait(asio::socket_base::wait_write, std::forward<Handler>(h));
  }

  bool is_open() const { return sock_.is_open(); }
  // close: cancels the waits and closes the descriptor. Idempotent.
  void close();

 private:
  explicit UdpSocket(asio::ip::udp::socket sock) : sock_(std::move(sock)) {}

  asio::ip::udp::socket sock_;
  asio::ip::udp::endpoint local_;
  asio::ip::udp::endpoint remote_;
  sockaddr_storage local_sa_{};
  socklen_t local_len_ = 0;
  sockaddr_storage remote_sa_{};
  socklen_t remote_len_ = 0;
  int connect_errno_ = 0;
};

// socket_error_text: the display text of a socket errno, worded so that ICMP results
// read as "refused" or "unreachable" whatever the C library calls them.
std::string socket_error_text(int err);

}  // namespace quicdial
