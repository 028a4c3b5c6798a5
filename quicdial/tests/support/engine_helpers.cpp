#include "support/engine_helpers.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netdb.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "h3server/pattern.hpp"

namespace quicdial::test {

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

// ---- patterns ----

bool is_pattern(std::string_view data) {
  return h3server::pattern_matches(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

// ---- ports ----

namespace {

std::uint16_t bound_port(int family, int type, const std::string& addr, std::uint16_t port) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    if (inet_pton(AF_INET, addr.c_str(), &in->sin_addr) != 1) in->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    if (inet_pton(AF_INET6, addr.c_str(), &in6->sin6_addr) != 1) in6->sin6_addr = in6addr_any;
    len = sizeof(sockaddr_in6);
  }
  std::uint16_t result = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    result = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                     : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ::close(fd);
  return result;
}

int family_of(const std::string& addr) { return addr.find(':') == std::string::npos ? AF_INET : AF_INET6; }

}  // namespace

std::uint16_t free_udp_port(const std::string& addr) { return bound_port(family_of(addr), SOCK_DGRAM, addr, 0); }

std::uint16_t free_tcp_udp_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::uint16_t port = bound_port(AF_INET6, SOCK_DGRAM, "::", 0);
    if (port == 0) continue;
    if (bound_port(AF_INET6, SOCK_STREAM, "::", port) == port &&
        bound_port(AF_INET, SOCK_DGRAM, "0.0.0.0", port) == port &&
        bound_port(AF_INET, SOCK_STREAM, "0.0.0.0", port) == port) {
      return port;
    }
  }
  return 0;
}

SilentUdpSocket::SilentUdpSocket() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof in;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&in), len) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &len) == 0) {
    port_ = ntohs(in.sin_port);
  }
}

SilentUdpSocket::~SilentUdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool udp_port_bound(std::uint16_t port) {
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // column titles
    while (std::getline(f, line)) {
      // "  sl: local_address rem_address ...": the local address is the second column.
      std::istringstream cols(line);
      std::string sl, local;
      cols >> sl >> local;
      if (local.size() > 5 && local.compare(local.size() - 5, 5, hex) == 0) return true;
    }
  }
  return false;
}

std::string find_program(const std::string& name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/usr/bin:/usr/local/bin:/usr/local/sbin";
  std::stringstream ss(dirs);
  for (std::string dir; std::getline(ss, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string localhost_first_address() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo("localhost", "443", &hints, &res) != 0 || !res) return "";
  char text[INET6_ADDRSTRLEN] = "";
  if (res->ai_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
  } else if (res->ai_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, text, sizeof text);
  }
  freeaddrinfo(res);
  return text;
}

// ---- Process ----

Process::Process(std::vector<std::string> argv, const std::vector<std::pair<std::string, std::string>>& env,
                 const std::string& log_path)
    : log_path_(log_path) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    dup2(null_in, 0);
    dup2(log, 1);
    dup2(log, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  if (log >= 0) ::close(log);
  if (null_in >= 0) ::close(null_in);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

Process::~Process() { stop(); }

bool Process::running() {
  if (reaped_ || pid_ <= 0) return false;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

void Process::stop() {
  if (!running()) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      reaped_ = true;
      return;
    }
    usleep(2000);
  }
}

std::string Process::log() const { return slurp(log_path_); }

}  // namespace quicdial::test
