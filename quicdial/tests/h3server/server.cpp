#include "server.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connection.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace h3server {

namespace {

// kRxSlots / kRxSlotSize: datagrams read per recvmmsg call and the room for each, in bytes.
constexpr std::size_t kRxSlots = 32;
constexpr std::size_t kRxSlotSize = 65536;
// kSocketBuffer: requested kernel send and receive buffer sizes, in bytes.
constexpr int kSocketBuffer = 8 * 1024 * 1024;

void set_buffer(int fd, int opt, int force_opt) {
  int size = kSocketBuffer;
  if (setsockopt(fd, SOL_SOCKET, force_opt, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size);
  }
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Server::Server(const Options& options, const TlsContext& tls)
    : options_(options), tls_(tls), tx_(kRxSlotSize), rx_(kRxSlots * kRxSlotSize) {}

Server::~Server() {
  // Connections unregister nothing on destruction; drop the table first so no dangling
  // pointer outlives them.
  cids_.clear();
  conns_.clear();
}

bool Server::open(std::string& error) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, options_.addr.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(options_.port);
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, options_.addr.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(options_.port);
    len = sizeof(sockaddr_in6);
  } else {
    error = "--addr is not an IPv4 or IPv6 address: " + options_.addr;
    return false;
  }
  UniqueFd fd(::socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  if (ss.ss_family == AF_INET6) {
    int on = 1;
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  set_buffer(fd.get(), SO_RCVBUF, SO_RCVBUFFORCE);
  set_buffer(fd.get(), SO_SNDBUF, SO_SNDBUFFORCE);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    error = "bind " + options_.addr + ": " + std::strerror(errno);
    return false;
  }
  local_len_ = sizeof local_;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local_), &local_len_) != 0) {
    error = std::string("getsockname: ") + std::strerror(errno);
    return false;
  }
  fd_ = std::move(fd);
  return true;
}

std::uint16_t Server::port() const {
  if (local_.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&local_)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&local_)->sin_port);
}

void Server::run(const volatile std::sig_atomic_t& stop) {
  sigset_t blocked, during_wait;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  // The stop signals are delivered only inside ppoll, so `stop` cannot be missed.
  sigprocmask(SIG_BLOCK, &blocked, &during_wait);
  sigdelset(&during_wait, SIGTERM);
  sigdelset(&during_wait, SIGINT);
  while (!stop) {
    Timestamp now = now_ns();
    const Timestamp due = next_deadline();
    timespec timeout{};
    timespec* timeout_ptr = nullptr;
    if (due != kNever) {
      const Timestamp wait = due > now ? due - now : 0;
      timeout.tv_sec = static_cast<time_t>(wait / 1000000000u);
      timeout.tv_nsec = static_cast<long>(wait % 1000000000u);
      timeout_ptr = &timeout;
    }
    pollfd p{fd_.get(), POLLIN, 0};
    int rv = ppoll(&p, 1, timeout_ptr, &during_wait);
    if (rv < 0 && errno != EINTR) break;
    now = now_ns();
    if (rv > 0 && (p.revents & POLLIN)) read_datagrams(now);
    service_connections(now_ns());
  }
}

Timestamp Server::next_deadline() const {
  Timestamp t = kNever;
  for (const auto& c : conns_) t = std::min(t, c->deadline());
  return t;
}

void Server::service_connections(Timestamp now) {
  for (auto& c : conns_) {
    if (c->deadline() <= now) c->service(now);
  }
  // Drop finished connections together with every connection ID that routes to them.
  auto dead = std::stable_partition(conns_.begin(), conns_.end(), [](const auto& c) { return !c->dead(); });
  for (auto it = dead; it != conns_.end(); ++it) {
    for (const std::string& key : (*it)->cid_keys()) {
      if (auto f = cids_.find(key); f != cids_.end() && f->second == it->get()) cids_.erase(f);
    }
  }
  conns_.erase(dead, conns_.end());
}

void Server::read_datagrams(Timestamp now) {
  mmsghdr msgs[kRxSlots];
  iovec iovs[kRxSlots];
  sockaddr_storage from[kRxSlots];
  // Bounded rounds so a flood of packets still lets timers and sending run.
  for (int round = 0; round < 8; ++round) {
    for (std::size_t i = 0; i < kRxSlots; ++i) {
      iovs[i] = {rx_.data() + i * kRxSlotSize, kRxSlotSize};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = recvmmsg(fd_.get(), msgs, kRxSlots, 0, nullptr);
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) {
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
      on_datagram(from[i], msgs[i].msg_hdr.msg_namelen, rx_.data() + static_cast<std::size_t>(i) * kRxSlotSize,
                  msgs[i].msg_len, now);
    }
    if (static_cast<std::size_t>(n) < kRxSlots) return;
  }
}

void Server::on_datagram(sockaddr_storage& from, socklen_t fromlen, const std::uint8_t* data, std::size_t len,
                         Timestamp now) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kScidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    send_version_negotiation(vc, from, fromlen);
    return;
  }
  if (rv != 0) return;
  ngtcp2_path path{};
  path.local = {reinterpret_cast<sockaddr*>(&local_), local_len_};
  path.remote = {reinterpret_cast<sockaddr*>(&from), fromlen};
  std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  if (auto it = cids_.find(key); it != cids_.end()) {
    it->second->on_datagram(path, data, len, now);
    return;
  }
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;  // not a valid first Initial: drop
  auto conn = std::make_unique<Connection>(*this);
  std::string error;
  if (!conn->init(hd, path, now, error)) {
    // Nothing was sent for this connection: forget it silently.
    for (const std::string& k : conn->cid_keys()) cids_.erase(k);
    return;
  }
  conn->on_datagram(path, data, len, now);
  conns_.push_back(std::move(conn));
}

void Server::send_version_negotiation(const ngtcp2_version_cid& vc, const sockaddr_storage& to, socklen_t tolen) {
  std::uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  std::uint8_t unused = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid,
                                                        vc.dcidlen, versions, 1);
  if (n <= 0) return;
  ngtcp2_addr remote{reinterpret_cast<sockaddr*>(const_cast<sockaddr_storage*>(&to)), tolen};
  send_packets(remote, buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

bool Server::send_one(const ngtcp2_addr& remote, const std::uint8_t* data, std::size_t len, std::size_t segment) {
  iovec iov{const_cast<std::uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = remote.addr;
  msg.msg_namelen = remote.addrlen;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  if (segment != 0 && segment < len) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto seg = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  }
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (::sendmsg(fd_.get(), &msg, 0) >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
      // The socket buffer is full: wait briefly for room rather than lose the batch.
      pollfd p{fd_.get(), POLLOUT, 0};
      poll(&p, 1, 10);
      continue;
    }
    return false;
  }
  return true;  // still blocked: treat as lost; loss recovery resends it
}

void Server::send_packets(const ngtcp2_addr& remote, const std::uint8_t* data, std::size_t len, std::size_t segment) {
  if (len == 0) return;
  if (segment == 0 || segment >= len) {
    send_one(remote, data, len, 0);
    return;
  }
  if (gso_) {
    if (send_one(remote, data, len, segment)) return;
    if (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT) return;
    gso_ = false;  // the kernel or device refuses UDP_SEGMENT: send packets one by one
  }
  for (std::size_t off = 0; off < len; off += segment) {
    send_one(remote, data + off, std::min(segment, len - off), 0);
  }
}

}  // namespace h3server
