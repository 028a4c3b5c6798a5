#include "support/fault_helpers.hpp"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "h3server/pattern.hpp"
#include "support/engine_helpers.hpp"

#ifndef H3TESTSERVER_BIN
#define H3TESTSERVER_BIN ""
#endif

namespace quicdial::test {

namespace {

constexpr std::uint8_t kRequestHead = 0x10;
constexpr std::uint8_t kHello = 0x01, kHead = 0x20, kBody = 0x21, kTrailers = 0x22, kEnd = 0x23, kError = 0x2E;

std::string hex_of(const unsigned char* d, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[d[i] >> 4];
    out += kDigits[d[i] & 15];
  }
  return out;
}

nlohmann::json parse_or_null(const std::string& text) { return nlohmann::json::parse(text, nullptr, false); }

// fold: applies one frame to `t`, recording the first frame that breaks the answer's shape.
void fold(Transcript& t, const OutFrame& f, bool check_pattern) {
  auto out_of_place = [&](const char* what) {
    if (t.violation.empty()) t.violation = std::string(what) + " as frame " + std::to_string(t.frames + 1);
  };
  if (t.complete()) out_of_place("a frame after the request ended");
  switch (f.kind) {
    case kHead:
      if (t.heads > 0) out_of_place("a second RESPONSE_HEAD");
      ++t.heads;
      t.head = f.payload;
      break;
    case kBody:
      if (t.heads == 0 || t.trailers > 0) out_of_place("RESPONSE_BODY outside head..trailers");
      if (f.payload.empty() || f.payload.size() > 65536) out_of_place("RESPONSE_BODY of a bad size");
      if (check_pattern && t.body_is_pattern) {
        t.body_is_pattern = h3server::pattern_matches(reinterpret_cast<const std::uint8_t*>(f.payload.data()),
                                                      f.payload.size(), t.body_bytes);
      }
      ++t.bodies;
      t.body_bytes += f.payload.size();
      t.body_hash.update(f.payload);
      break;
    case kTrailers:
      if (t.heads == 0 || t.trailers > 0) out_of_place("RESPONSE_TRAILERS without head or twice");
      ++t.trailers;
      break;
    case kEnd:
      if (t.heads == 0) out_of_place("RESPONSE_END without head");
      if (!f.payload.empty()) out_of_place("RESPONSE_END with a payload");
      ++t.ends;
      break;
    case kError:
      if (t.trailers > 0) out_of_place("REQUEST_ERROR after trailers");
      ++t.errors;
      t.error = f.payload;
      break;
    default:
      out_of_place("a frame of an unknown kind");
  }
  ++t.frames;
}

}  // namespace

// ---- Sha256 ----

void Sha256::Deleter::operator()(void* h) const { gnutls_hash_deinit(static_cast<gnutls_hash_hd_t>(h), nullptr); }

Sha256::Sha256() {
  gnutls_hash_hd_t h = nullptr;
  if (gnutls_hash_init(&h, GNUTLS_DIG_SHA256) < 0) throw std::runtime_error("gnutls_hash_init");
  state_.reset(h);
}

void Sha256::update(std::string_view data) {
  gnutls_hash(static_cast<gnutls_hash_hd_t>(state_.get()), data.data(), data.size());
}

std::string Sha256::hex() const {
  gnutls_hash_hd_t copy = gnutls_hash_copy(static_cast<gnutls_hash_hd_t>(state_.get()));
  if (!copy) throw std::runtime_error("gnutls_hash_copy");
  unsigned char digest[32];
  gnutls_hash_deinit(copy, digest);
  return hex_of(digest, sizeof digest);
}

// ---- Transcript ----

int Transcript::status() const {
  const auto j = parse_or_null(head);
  return j.is_object() && j.contains("status") && j["status"].is_number_integer() ? j["status"].get<int>() : -1;
}

std::string Transcript::error_code() const {
  const auto j = parse_or_null(error);
  return j.is_object() && j.contains("code") && j["code"].is_string() ? j["code"].get<std::string>() : "";
}

std::string Transcript::error_message() const {
  const auto j = parse_or_null(error);
  return j.is_object() && j.contains("message") && j["message"].is_string() ? j["message"].get<std::string>() : "";
}

std::string Transcript::summary() const {
  std::ostringstream s;
  s << "request " << id << ": " << frames << " frames (head " << heads << ", body " << bodies << " with " << body_bytes
    << " bytes, trailers " << trailers << ", end " << ends << ", error " << errors << ")";
  if (!head.empty()) s << "; head " << head.substr(0, 200);
  if (!error.empty()) s << "; error " << error;
  if (!violation.empty()) s << "; OUT OF PLACE: " << violation;
  return s.str();
}

// ---- FrameReader ----

FrameReader::FrameReader(Child& child, bool check_pattern) : child_(child), check_pattern_(check_pattern) {}

bool FrameReader::read_hello(std::chrono::milliseconds timeout) {
  auto f = child_.read_frame(timeout);
  return f && f->kind == kHello && f->id == 0;
}

bool FrameReader::pump_one(std::chrono::milliseconds timeout, const OnFrame& on_frame) {
  if (output_ended_ || timeout.count() <= 0) return false;
  auto f = child_.next_frame(timeout, output_ended_);
  if (!f) return false;
  ++seq_;
  Transcript& t = at(f->id);
  fold(t, *f, check_pattern_);
  if (on_frame) on_frame(*f, seq_);
  return true;
}

bool FrameReader::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                             const OnFrame& on_frame) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!pump_one(left, on_frame) && (output_ended_ || std::chrono::steady_clock::now() >= deadline)) return done();
  }
  return true;
}

Transcript& FrameReader::at(std::uint32_t id) {
  Transcript& t = transcripts_[id];
  t.id = id;
  return t;
}

// ---- heads, codes, exits ----

std::string request_head_json(std::string_view url, std::string_view extra, std::string_view method) {
  std::string s = "{\"url\":\"" + std::string(url) + "\",\"method\":\"" + std::string(method) +
                  "\",\"headers\":[],\"bodyBytes\":0,\"insecure\":true";
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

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
  child_.write_frame(kRequestHead, kMarkerBase + static_cast<std::uint32_t>(sent_.size()), "{");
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
