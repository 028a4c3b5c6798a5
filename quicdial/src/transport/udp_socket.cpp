// udp_socket.cpp: socket set-up and the datagram system calls of UdpSocket.
#include "udp_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform.hpp"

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

}  // namespace

Result<UdpSocket, std::string> UdpSocket::open(const asio::any_io_executor& ex, const asio::ip::udp::endpoint& remote) {
  const bool v6 = remote.address().is_v6();
  const int family = v6 ? AF_INET6 : AF_INET;
  FdGuard fd{platform::open_udp_socket(family)};
  if (fd.fd < 0) return Err{errno_text(-fd.fd)};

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
  return platform::udp_send(sock_.native_handle(), data, len, segment);
}

std::ptrdiff_t UdpSocket::recv(std::uint8_t* buf, std::size_t cap, std::size_t& segment) {
  return platform::udp_receive(sock_.native_handle(), buf, cap, segment);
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
