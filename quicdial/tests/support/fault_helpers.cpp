#include "support/fault_helpers.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/engine_helpers.hpp"

#ifndef H3TESTSERVER_BIN
#define H3TESTSERVER_BIN ""
#endif

namespace quicdial::test {

// ---- codes, exits ----

bool is_classified_code(std::string_view code) {
  for (const char* c : {"tls-verify", "tls-handshake", "connect-timeout", "idle-timeout", "reset", "connect-refused",
                        "h3-protocol", "quic-transport"}) {
    if (code == c) return true;
  }
  return false;
}

std::string sanitizer_report(std::string_view text) {
  for (const char* marker : {"ERROR: LeakSanitizer", "ERROR: AddressSanitizer",
                             "runtime error:", "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer"}) {
    const auto at = text.find(marker);
    if (at == std::string_view::npos) continue;
    const auto from = text.rfind('\n', at);
    return std::string(text.substr(from == std::string_view::npos ? 0 : from + 1, 4000));
  }
  return "";
}

::testing::AssertionResult ended_cleanly(Child& child, std::chrono::milliseconds timeout) {
  const int status = child.wait_exit(timeout);
  const std::string err = child.stderr_text();
  const std::string report = sanitizer_report(err);
  if (!report.empty()) {
    return ::testing::AssertionFailure() << "quicdial (exit status " << status << ") wrote a sanitizer report:\n"
                                         << report;
  }
  if (err.find("panicked") != std::string::npos) {
    return ::testing::AssertionFailure() << "quicdial panicked (exit status " << status << "):\n" << err;
  }
  if (status != 0) {
    // With log_path in the sanitizer options the report went to a file, not to stderr.
    const char* options = std::getenv("ASAN_OPTIONS");
    const bool logged = options && std::string_view(options).find("log_path") != std::string_view::npos;
    return ::testing::AssertionFailure() << "quicdial exit status " << status
                                         << (status == -1 ? " (still running at the deadline; killed)" : "")
                                         << (logged ? " (a sanitizer report may be in ASAN_OPTIONS' log_path)" : "")
                                         << "; standard error:\n"
                                         << err.substr(0, 4000);
  }
  return ::testing::AssertionSuccess();
}

// ---- CancelWatch ----

void CancelWatch::cancelled(std::uint32_t id) { cancels_.push_back({id, sent_.size(), {}}); }

void CancelWatch::tick() {
  if (outstanding_ || Clock::now() - last_sent_ < std::chrono::milliseconds(20)) return;
  last_sent_ = Clock::now();
  host_.send_raw(kMarkerBase + static_cast<std::uint32_t>(sent_.size()), "{");
  sent_.push_back(last_sent_);
  outstanding_ = true;
}

bool CancelWatch::frame(const OutFrame& f) {
  if (!is_marker(f.id)) return !settled_.contains(f.id);
  const std::size_t m = f.id - kMarkerBase;
  if (m + 1 == sent_.size()) outstanding_ = false;
  const auto now = Clock::now();
  // Every cancel written before marker m has been handled by now.
  while (next_unconfirmed_ < cancels_.size() && cancels_[next_unconfirmed_].first_marker <= m) {
    cancels_[next_unconfirmed_++].confirmed = now;
  }
  while (next_unsettled_ < next_unconfirmed_ && sent_[m] >= cancels_[next_unsettled_].confirmed + kSettle) {
    settled_.insert(cancels_[next_unsettled_++].id);
  }
  return true;
}

// ---- PortServer ----

std::unique_ptr<PortServer> PortServer::start(std::uint16_t port, const CertKey& cert, std::string* why) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t p = port ? port : free_udp_port();
    if (p == 0) continue;
    if (auto server = start_once(p, cert, why)) return server;
    if (port) usleep(200000);
  }
  return nullptr;
}

std::unique_ptr<PortServer> PortServer::start_once(std::uint16_t port, const CertKey& cert, std::string* why) {
  const std::string binary = H3TESTSERVER_BIN;
  if (binary.empty()) throw std::runtime_error("h3testserver binary path unknown (H3TESTSERVER_BIN)");
  auto dir = std::make_unique<TempDir>("h3testserver-port");
  std::vector<std::string> args = {binary,   "--addr",       "127.0.0.1", "--port",     std::to_string(port),
                                   "--cert", cert.cert_path, "--key",     cert.key_path};
  const std::string err_path = dir->file("stderr.txt");
  const SpawnedServer spawned = spawn_h3testserver(std::move(args), err_path);
  std::unique_ptr<PortServer> server(new PortServer(spawned.pid, spawned.out_fd, port, std::move(dir)));
  if (spawned.port != port) {
    server->kill_now();
    if (why) *why = "h3testserver on port " + std::to_string(port) + " did not start: " + server->stderr_text();
    return nullptr;
  }
  return server;
}

PortServer::PortServer(int pid, int out_fd, std::uint16_t port, std::unique_ptr<TempDir> dir)
    : pid_(pid), out_fd_(out_fd), port_(port), dir_(std::move(dir)) {}

PortServer::~PortServer() {
  if (!reaped_) {
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      usleep(2000);
    }
  }
  ::close(out_fd_);
}

std::string PortServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void PortServer::kill_now() {
  if (reaped_) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  reaped_ = true;
}

std::string PortServer::stderr_text() const {
  std::ifstream f(dir_->file("stderr.txt"), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace quicdial::test
