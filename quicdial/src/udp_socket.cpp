// udp_socket.cpp: socket set-up and the datagram system calls of UdpSocket.
#include "udp_socket.hpp"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace quicdial {

namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

// FdGuard: closes a descriptor unless released.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

void set_int_option(int fd, int level, int name, int value) {
  // Best effort: a kernel without the option still gives a working socket.
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

Result<UdpSocket, std::string> UdpSocket::open(const asio::any_io_executor& ex,
                                               const asio::ip::udp::endpoint& remote) {
  const bool v6 = remote.address().is_v6();
  const int family = v6 ? AF_INET6 : AF_INET;
  FdGuard fd{::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP)};
  if (fd.fd < 0) return Err{errno_text(errno)};

  if (v6) {
    set_int_option(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    set_int_option(fd.fd, IPPROTO_IPV6, IPV6_RECVERR, 1);
    // Don't fragment: ngtcp2's path MTU probes must be dropped, not split.
    set_int_option(fd.fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_DO);
  } else {
    set_int_option(fd.fd, IPPROTO_IP, IP_RECVERR, 1);
    set_int_option(fd.fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO);
  }

  // UDP GRO: the kernel hands over a sender's burst of equal-sized datagrams (a GSO send,
  // as QUIC servers make them) in one receive call instead of one call per datagram.
  set_int_option(fd.fd, SOL_UDP, UDP_GRO, 1);

  const asio::ip::udp::endpoint wildcard(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), 0);
  if (::bind(fd.fd, wildcard.data(), static_cast<socklen_t>(wildcard.size())) != 0) {
    return Err{errno_text(errno)};
  }

  UdpSocket s{asio::ip::udp::socket(ex)};
  s.local_len_ = sizeof s.local_sa_;
  if (::getsockname(fd.fd, reinterpret_cast<sockaddr*>(&s.local_sa_), &s.local_len_) != 0) {
    return Err{errno_text(errno)};
  }
  s.local_.resize(s.local_len_);
  std::memcpy(s.local_.data(), &s.local_sa_, s.local_len_);

  s.remote_ = remote;
  s.remote_len_ = static_cast<socklen_t>(remote.size());
  std::memcpy(&s.remote_sa_, remote.data(), remote.size());
  if (::connect(fd.fd, remote.data(), s.remote_len_) != 0) s.connect_errno_ = errno;

  std::error_code ec;
  s.sock_.assign(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd.fd, ec);
  if (ec) return Err{ec.message()};
  fd.release();
  return s;
}

int UdpSocket::send(const std::uint8_t* data, std::size_t len, std::size_t segment) {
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
    const auto n = ::sendmsg(sock_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return 0;
    if (errno == EINTR) continue;
    const int err = errno == EWOULDBLOCK ? EAGAIN : errno;
    if (err != EAGAIN && err != ENOBUFS) drain_error_queue();
    return err;
  }
}

std::ptrdiff_t UdpSocket::recv(std::uint8_t* buf, std::size_t cap, std::size_t& segment) {
  for (;;) {
    iovec iov{buf, cap};
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const auto n = ::recvmsg(sock_.native_handle(), &msg, MSG_DONTWAIT | MSG_TRUNC);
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
    drain_error_queue();
    return -err;
  }
}

void UdpSocket::drain_error_queue() {
  // With IP_RECVERR every ICMP report also waits in the error queue, and keeps the socket
  // signalling an error until it is read; the pending errno was already taken above.
  std::uint8_t data[256];
  std::uint8_t control[512];
  for (int i = 0; i < 64; ++i) {
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(sock_.native_handle(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
  }
}

void UdpSocket::close() {
  std::error_code ignored;
  if (sock_.is_open()) sock_.close(ignored);
}

std::string socket_error_text(int err) {
  switch (err) {
    case ECONNREFUSED:
      return "connection refused (ICMP port unreachable)";
    case EHOSTUNREACH:
      return "host unreachable";
    case ENETUNREACH:
      return "network unreachable";
    default:
      return errno_text(err);
  }
}

}  // namespace quicdial
