#include "support/lossy_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <queue>
#include <random>
#include <stdexcept>
#include <vector>

namespace quicdial::test {

namespace {

using Clock = std::chrono::steady_clock;

int udp_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("relay socket: ") + std::strerror(errno));
  // Room for bursts: a full window of packets may arrive between two turns of the loop.
  const int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return fd;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

std::uint64_t key_of(const sockaddr_in& a) { return (std::uint64_t{a.sin_addr.s_addr} << 16) | a.sin_port; }

// Pending: a datagram on its way, sent at `due` through `fd`, to `to` when the socket is
// not connected (the clients' side). `seq` keeps datagrams due at the same time in order.
struct Pending {
  Clock::time_point due;
  std::uint64_t seq;
  int fd;
  bool to_client;
  sockaddr_in to;
  std::vector<std::uint8_t> bytes;
  bool operator>(const Pending& o) const { return due != o.due ? due > o.due : seq > o.seq; }
};

}  // namespace

LossyRelay::LossyRelay(std::uint16_t server_port, RelayOptions options)
    : server_(loopback(server_port)), options_(options) {
  front_ = udp_socket();
  sockaddr_in any = loopback(0);
  if (::bind(front_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    ::close(front_);
    throw std::runtime_error(std::string("relay bind: ") + std::strerror(errno));
  }
  socklen_t len = sizeof any;
  ::getsockname(front_, reinterpret_cast<sockaddr*>(&any), &len);
  port_ = ntohs(any.sin_port);
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(front_);
    throw std::runtime_error("relay pipe");
  }
  thread_ = std::thread([this] { run(); });
}

LossyRelay::~LossyRelay() {
  stop_ = true;
  const char byte = 0;
  (void)!::write(wake_[1], &byte, 1);
  thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::close(front_);
}

std::string LossyRelay::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void LossyRelay::set_options(const RelayOptions& options) {
  std::lock_guard lock(mutex_);
  const std::uint64_t seed = options_.seed;  // the generator runs on; only the faults change
  options_ = options;
  options_.seed = seed;
}

RelayCounts LossyRelay::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

void LossyRelay::run() {
  std::mt19937_64 rng;
  {
    std::lock_guard lock(mutex_);
    rng.seed(options_.seed);
  }
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::map<std::uint64_t, std::pair<int, sockaddr_in>> upstream;  // client key -> (socket, client)
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> queue;
  std::uint64_t seq = 0;
  Clock::time_point last_due[2] = {};  // the latest departure set per direction (down, up)
  std::vector<std::uint8_t> buf(65536);

  // schedule: one received datagram through the faults of its direction.
  const auto started = Clock::now();
  auto last_datagram = started;
  auto schedule = [&](bool up, int fd, const sockaddr_in& to, std::size_t n) {
    PathFaults f;
    {
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      const auto quiet = std::chrono::duration_cast<std::chrono::microseconds>(now - last_datagram);
      if (quiet > counts_.longest_quiet) {
        counts_.longest_quiet = quiet;
        counts_.longest_quiet_end = std::chrono::duration_cast<std::chrono::microseconds>(now - started);
      }
      last_datagram = now;
      f = up ? options_.up : options_.down;
      ++(up ? counts_.up_in : counts_.down_in);
      if (unit(rng) < f.loss) {
        ++(up ? counts_.up_dropped : counts_.down_dropped);
        return;
      }
    }
    auto wait = f.delay;
    if (f.jitter.count() > 0) wait += std::chrono::microseconds(static_cast<long>(unit(rng) * f.jitter.count()));
    if (f.reorder > 0 && unit(rng) < f.reorder) wait += f.reorder_by;
    auto due = Clock::now() + wait;
    if (f.spacing.count() > 0) {
      due = std::max(due, last_due[up] + f.spacing);
      last_due[up] = due;
    }
    std::vector<std::uint8_t> bytes(buf.begin(), buf.begin() + static_cast<long>(n));
    if (f.duplicate > 0 && unit(rng) < f.duplicate) {
      queue.push(Pending{due + std::chrono::milliseconds(1), seq++, fd, !up, to, bytes});
    }
    queue.push(Pending{due, seq++, fd, !up, to, std::move(bytes)});
  };

  std::vector<pollfd> fds;
  std::vector<std::uint64_t> fd_keys;  // the client key of fds[i] for i >= 2
  while (!stop_) {
    // Send what is due.
    const auto now = Clock::now();
    while (!queue.empty() && queue.top().due <= now) {
      const Pending& p = queue.top();
      if (p.to_client) {
        ::sendto(p.fd, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&p.to), sizeof p.to);
      } else {
        ::send(p.fd, p.bytes.data(), p.bytes.size(), 0);
      }
      queue.pop();
    }
    int timeout_ms = 200;
    if (!queue.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(queue.top().due - Clock::now());
      timeout_ms = static_cast<int>(std::max<long>(0, (left.count() + 999) / 1000));
    }
    fds.clear();
    fd_keys.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({front_, POLLIN, 0});
    for (const auto& [key, entry] : upstream) {
      fds.push_back({entry.first, POLLIN, 0});
      fd_keys.push_back(key);
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0) continue;
    if (fds[1].revents & POLLIN) {
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        auto it = upstream.find(key_of(from));
        if (it == upstream.end()) {
          const int fd = udp_socket();
          if (::connect(fd, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) != 0) {
            ::close(fd);
            continue;
          }
          it = upstream.emplace(key_of(from), std::make_pair(fd, from)).first;
        }
        schedule(true, it->second.first, server_, static_cast<std::size_t>(n));
      }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      const auto& [fd, client] = upstream.at(fd_keys[i - 2]);
      for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) break;
        schedule(false, front_, client, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& [key, entry] : upstream) ::close(entry.first);
}

}  // namespace quicdial::test
