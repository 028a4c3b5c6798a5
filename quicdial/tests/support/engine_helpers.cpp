#include "support/engine_helpers.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gnutls/crypto.h>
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

constexpr std::uint8_t kRequestHeadKind = 0x10, kRequestBodyKind = 0x11, kRequestEndKind = 0x12,
                       kRequestCancelKind = 0x1F;
constexpr std::size_t kBodyFrameBytes = 1 << 20;

const char* kind_name(std::uint8_t kind) {
  switch (kind) {
    case kResponseHead: return "HEAD";
    case kResponseBody: return "BODY";
    case kResponseTrailers: return "TRAILERS";
    case kResponseEnd: return "END";
    case kRequestError: return "ERROR";
    default: return "?";
  }
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

// ---- Exchange ----

const OutFrame* Exchange::find(std::uint8_t kind) const {
  for (const auto& f : frames) {
    if (f.kind == kind) return &f;
  }
  return nullptr;
}

std::size_t Exchange::count(std::uint8_t kind) const {
  std::size_t n = 0;
  for (const auto& f : frames) n += f.kind == kind;
  return n;
}

OrderedJson Exchange::head() const {
  const OutFrame* f = find(kResponseHead);
  if (!f) return nullptr;
  return OrderedJson::parse(f->payload, nullptr, false);
}

int Exchange::status() const {
  const OrderedJson h = head();
  if (!h.is_object() || !h.contains("status") || !h["status"].is_number_integer()) return -1;
  return h["status"].get<int>();
}

std::string Exchange::body() const {
  std::string out;
  for (const auto& f : frames) {
    if (f.kind == kResponseBody) out += f.payload;
  }
  return out;
}

std::size_t Exchange::largest_body_frame() const {
  std::size_t n = 0;
  for (const auto& f : frames) {
    if (f.kind == kResponseBody) n = std::max(n, f.payload.size());
  }
  return n;
}

Json Exchange::error() const {
  const OutFrame* f = find(kRequestError);
  if (!f) return nullptr;
  return Json::parse(f->payload, nullptr, false);
}

std::string Exchange::error_code() const {
  const Json e = error();
  return e.is_object() && e.contains("code") && e["code"].is_string() ? e["code"].get<std::string>() : "";
}

std::string Exchange::error_message() const {
  const Json e = error();
  return e.is_object() && e.contains("message") && e["message"].is_string() ? e["message"].get<std::string>() : "";
}

std::string Exchange::kinds() const {
  std::string out;
  for (std::size_t i = 0; i < frames.size();) {
    std::size_t j = i;
    while (j < frames.size() && frames[j].kind == frames[i].kind) ++j;
    if (!out.empty()) out += ' ';
    out += kind_name(frames[i].kind);
    if (j - i > 1) out += "*" + std::to_string(j - i);
    i = j;
  }
  return out.empty() ? "(no frames)" : out;
}

std::string Exchange::summary() const {
  std::string out = "request " + std::to_string(id) + ": " + kinds();
  if (const OutFrame* h = find(kResponseHead)) out += "; head " + h->payload.substr(0, 300);
  if (const OutFrame* e = find(kRequestError)) out += "; error " + e->payload;
  return out;
}

// ---- Host ----

Host::Host() {
  auto hello = child_.read_frame(std::chrono::seconds(10));
  if (!hello || hello->kind != kHelloKind) throw std::runtime_error("quicdial sent no HELLO: " + child_.stderr_text());
}

void Host::send(std::uint32_t id, Json head, std::string_view body) {
  head["bodyBytes"] = body.size();
  exchanges_[id].id = id;
  child_.write_frame(kRequestHeadKind, id, head.dump());
  if (body.empty()) return;
  for (std::size_t at = 0; at < body.size(); at += kBodyFrameBytes) {
    child_.write_frame(kRequestBodyKind, id, body.substr(at, kBodyFrameBytes));
  }
  child_.write_frame(kRequestEndKind, id);
}

void Host::send_raw(std::uint32_t id, std::string_view payload) {
  exchanges_[id].id = id;
  child_.write_frame(kRequestHeadKind, id, payload);
}

void Host::cancel(std::uint32_t id) { child_.write_frame(kRequestCancelKind, id); }

bool Host::read_one(std::chrono::milliseconds timeout) {
  if (output_ended_ || timeout.count() <= 0) return false;
  auto f = child_.next_frame(timeout, output_ended_);
  if (!f) return false;
  Exchange& ex = exchanges_[f->id];
  ex.id = f->id;
  ex.frames.push_back(*f);
  log_.push_back(std::move(*f));
  return true;
}

bool Host::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!read_one(left) && (output_ended_ || left.count() <= 0 || std::chrono::steady_clock::now() >= deadline)) {
      return done();
    }
  }
  return true;
}

bool Host::wait(const std::vector<std::uint32_t>& ids, std::chrono::milliseconds timeout) {
  return pump_until(
      [&] {
        for (auto id : ids) {
          if (!exchange(id).complete()) return false;
        }
        return true;
      },
      timeout);
}

Exchange Host::run(std::uint32_t id, Json head, std::string_view body, std::chrono::milliseconds timeout) {
  send(id, std::move(head), body);
  wait({id}, timeout);
  return exchange(id);
}

Exchange& Host::exchange(std::uint32_t id) {
  Exchange& ex = exchanges_[id];
  ex.id = id;
  return ex;
}

// ---- heads, checksums, patterns ----

Json request_head(std::string_view url, std::string_view method, const Json& extra) {
  Json h = {{"url", url}, {"method", method}, {"headers", Json::array()}};
  for (const auto& [k, v] : extra.items()) h[k] = v;
  return h;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), data.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

std::string pattern_body(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(h3server::pattern_byte(i));
  return out;
}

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
    if (bound_port(AF_INET6, SOCK_STREAM, "::", port) == port && bound_port(AF_INET, SOCK_DGRAM, "0.0.0.0", port) == port &&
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
