#include "support/host.hpp"

#include <gnutls/crypto.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "h3server/pattern.hpp"

namespace quicdial::test {

namespace {

// kBodyFrameBytes: the largest REQUEST_BODY payload Host::send writes.
constexpr std::size_t kBodyFrameBytes = 1 << 20;

const char* kind_name(std::uint8_t kind) {
  switch (kind) {
    case kResponseHead:
      return "HEAD";
    case kResponseBody:
      return "BODY";
    case kResponseTrailers:
      return "TRAILERS";
    case kResponseEnd:
      return "END";
    case kRequestError:
      return "ERROR";
    default:
      return "?";
  }
}

// fold: applies one frame to `ex`, recording the first frame that breaks the answer's shape.
void fold(Exchange& ex, const OutFrame& f) {
  auto out_of_place = [&](const char* what) {
    if (ex.violation.empty()) ex.violation = std::string(what) + " as frame " + std::to_string(ex.frame_count + 1);
  };
  if (ex.complete()) out_of_place("a frame after the request ended");
  switch (f.kind) {
    case kResponseHead:
      if (ex.heads > 0) out_of_place("a second RESPONSE_HEAD");
      if (ex.heads++ == 0) ex.head_payload = f.payload;
      break;
    case kResponseBody:
      if (ex.heads == 0 || ex.trailers > 0) out_of_place("RESPONSE_BODY outside head..trailers");
      if (f.payload.empty() || f.payload.size() > 65536) out_of_place("RESPONSE_BODY of a bad size");
      if (ex.body_is_pattern) {
        ex.body_is_pattern = h3server::pattern_matches(reinterpret_cast<const std::uint8_t*>(f.payload.data()),
                                                       f.payload.size(), ex.body_bytes);
      }
      ++ex.bodies;
      ex.body_bytes += f.payload.size();
      ex.body_hash.update(f.payload);
      break;
    case kResponseTrailers:
      if (ex.heads == 0 || ex.trailers > 0) out_of_place("RESPONSE_TRAILERS without head or twice");
      ++ex.trailers;
      break;
    case kResponseEnd:
      if (ex.heads == 0) out_of_place("RESPONSE_END without head");
      if (!f.payload.empty()) out_of_place("RESPONSE_END with a payload");
      ++ex.ends;
      break;
    case kRequestError:
      if (ex.trailers > 0) out_of_place("REQUEST_ERROR after trailers");
      if (ex.errors++ == 0) ex.error_payload = f.payload;
      break;
    default:
      out_of_place("a frame of an unknown kind");
  }
  ++ex.frame_count;
}

}  // namespace

// ---- Sha256 ----

void Sha256::Deleter::operator()(void* h) const { gnutls_hash_deinit(static_cast<gnutls_hash_hd_t>(h), nullptr); }

Sha256::Sha256() {
  gnutls_hash_hd_t h = nullptr;
  if (gnutls_hash_init(&h, GNUTLS_DIG_SHA256) < 0) throw std::runtime_error("gnutls_hash_init");
  state_.reset(h);
}

Sha256::Sha256(const Sha256& other) {
  gnutls_hash_hd_t copy = gnutls_hash_copy(static_cast<gnutls_hash_hd_t>(other.state_.get()));
  if (!copy) throw std::runtime_error("gnutls_hash_copy");
  state_.reset(copy);
}

Sha256& Sha256::operator=(const Sha256& other) {
  if (this != &other) *this = Sha256(other);
  return *this;
}

void Sha256::update(std::string_view data) {
  gnutls_hash(static_cast<gnutls_hash_hd_t>(state_.get()), data.data(), data.size());
}

std::string Sha256::hex() const {
  gnutls_hash_hd_t copy = gnutls_hash_copy(static_cast<gnutls_hash_hd_t>(state_.get()));
  if (!copy) throw std::runtime_error("gnutls_hash_copy");
  unsigned char digest[32];
  gnutls_hash_deinit(copy, digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hex();
}

// ---- Exchange ----

OrderedJson Exchange::head() const {
  if (heads == 0) return nullptr;
  return OrderedJson::parse(head_payload, nullptr, false);
}

int Exchange::status() const {
  const OrderedJson h = head();
  if (!h.is_object() || !h.contains("status") || !h["status"].is_number_integer()) return -1;
  return h["status"].get<int>();
}

Json Exchange::error() const {
  if (errors == 0) return nullptr;
  return Json::parse(error_payload, nullptr, false);
}

std::string Exchange::error_code() const {
  const Json e = error();
  return e.is_object() && e.contains("code") && e["code"].is_string() ? e["code"].get<std::string>() : "";
}

std::string Exchange::error_message() const {
  const Json e = error();
  return e.is_object() && e.contains("message") && e["message"].is_string() ? e["message"].get<std::string>() : "";
}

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
  std::ostringstream s;
  s << "request " << id << ": ";
  if (frames.size() == frame_count) {
    s << kinds();
  } else {
    s << frame_count << " frames (head " << heads << ", body " << bodies << " with " << body_bytes
      << " bytes, trailers " << trailers << ", end " << ends << ", error " << errors << ")";
  }
  if (heads > 0) s << "; head " << head_payload.substr(0, 300);
  if (errors > 0) s << "; error " << error_payload;
  if (!violation.empty()) s << "; OUT OF PLACE: " << violation;
  return s.str();
}

// ---- Host ----

Host::Host(Frames frames) : keep_(frames == Frames::kept) {
  auto hello = child_.read_frame(std::chrono::seconds(10));
  if (!hello || hello->kind != kHello || hello->id != 0) {
    throw std::runtime_error("quicdial sent no HELLO: " + child_.stderr_text());
  }
}

void Host::send(std::uint32_t id, Json head, std::string_view body) {
  head["bodyBytes"] = body.size();
  exchange(id);
  child_.write_frame(kRequestHead, id, head.dump());
  if (body.empty()) return;
  for (std::size_t at = 0; at < body.size(); at += kBodyFrameBytes) {
    child_.write_frame(kRequestBody, id, body.substr(at, kBodyFrameBytes));
  }
  child_.write_frame(kRequestEnd, id);
}

void Host::send_raw(std::uint32_t id, std::string_view payload) {
  exchange(id);
  child_.write_frame(kRequestHead, id, payload);
}

void Host::cancel(std::uint32_t id) { child_.write_frame(kRequestCancel, id); }

bool Host::pump_one(std::chrono::milliseconds timeout, const OnFrame& on_frame) {
  if (output_ended_ || timeout.count() <= 0) return false;
  auto f = child_.next_frame(timeout, output_ended_);
  if (!f) return false;
  ++seq_;
  Exchange& ex = exchange(f->id);
  fold(ex, *f);
  if (keep_) ex.frames.push_back(*f);
  if (on_frame) on_frame(*f, seq_);
  return true;
}

bool Host::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout, const OnFrame& on_frame) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!pump_one(left, on_frame) &&
        (output_ended_ || left.count() <= 0 || std::chrono::steady_clock::now() >= deadline)) {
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

// ---- heads ----

Json request_head(std::string_view url, std::string_view method, const Json& extra) {
  Json h = {{"url", url}, {"method", method}, {"headers", Json::array()}, {"bodyBytes", 0}};
  for (const auto& [k, v] : extra.items()) h[k] = v;
  return h;
}

}  // namespace quicdial::test
