// host.hpp: the tests' one driver of the real quicdial binary, as its host sees it: a
// Host that writes requests and sorts the frames quicdial writes back into one Exchange
// per request id, request heads as JSON, and the SHA-256 of bodies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/child.hpp"

namespace quicdial::test {

using Json = nlohmann::json;
// OrderedJson: keeps object keys in the order of the payload, for key-order checks.
using OrderedJson = nlohmann::ordered_json;

// Sha256: an incremental SHA-256; a copy carries on from the same state.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);
  Sha256(Sha256&&) noexcept = default;
  Sha256& operator=(Sha256&&) noexcept = default;

  void update(std::string_view data);
  // hex: the lower-case hex digest of everything so far (the running state is kept).
  std::string hex() const;

 private:
  struct Deleter {
    void operator()(void* h) const;
  };
  std::unique_ptr<void, Deleter> state_;
};

// sha256_hex: lower-case hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

// Exchange: what quicdial wrote for one request id. Every frame is folded as it arrives:
// counted, its body bytes counted, hashed and compared with h3testserver's pattern, and
// its place checked against the shape of an answer (RESPONSE_HEAD, RESPONSE_BODY*,
// RESPONSE_TRAILERS?, RESPONSE_END, or a REQUEST_ERROR after at most a head and body
// frames, and nothing after either end). The frames themselves are kept in `frames` only
// when the Host keeps them (Frames::kept), so that hundreds of megabytes of body can be
// checked without being kept.
struct Exchange {
  std::uint32_t id = 0;
  std::vector<OutFrame> frames;  // in arrival order; empty with Frames::folded

  std::size_t frame_count = 0;  // frames that arrived, kept or not
  std::size_t heads = 0, bodies = 0, trailers = 0, ends = 0, errors = 0;
  std::uint64_t body_bytes = 0;
  bool body_is_pattern = true;  // every body byte so far equals h3testserver's pattern
  std::string head_payload;     // the first RESPONSE_HEAD's payload
  std::string error_payload;    // the first REQUEST_ERROR's payload
  std::string violation;        // the first frame out of place; empty while none
  Sha256 body_hash;

  std::size_t terminals() const { return ends + errors; }
  bool ended() const { return ends > 0; }
  bool failed() const { return errors > 0; }
  // complete: RESPONSE_END or REQUEST_ERROR arrived, the two ways a request ends.
  bool complete() const { return terminals() > 0; }

  // head: the RESPONSE_HEAD payload parsed (keys in payload order); null without one.
  OrderedJson head() const;
  // status: the response status, -1 without a parsable RESPONSE_HEAD.
  int status() const;
  // error: the REQUEST_ERROR payload parsed; null without one.
  Json error() const;
  std::string error_code() const;  // "" without REQUEST_ERROR
  std::string error_message() const;

  // The kept frames (none with Frames::folded):
  // find: the first frame of `kind`, or nullptr.
  const OutFrame* find(std::uint8_t kind) const;
  // count: how many frames of `kind` arrived.
  std::size_t count(std::uint8_t kind) const;
  // body: every RESPONSE_BODY payload joined in order.
  std::string body() const;
  // largest_body_frame: the largest RESPONSE_BODY payload, 0 without any.
  std::size_t largest_body_frame() const;
  // kinds: the frame kinds as text, e.g. "HEAD BODY*3 TRAILERS END".
  std::string kinds() const;

  // summary: the frames (their kinds when kept, else their counts), the status or the
  // error payload and any frame out of place, for assertion messages.
  std::string summary() const;
};

// Frames: whether a Host keeps every frame or only folds it into its Exchange.
enum class Frames { kept, folded };

// Host: the real quicdial binary as its host sees it. The constructor reads HELLO and
// throws std::runtime_error when it does not come. Frames are numbered from 1 in
// arrival order.
class Host {
 public:
  // OnFrame: called after a frame is folded, with the frame and its sequence number.
  using OnFrame = std::function<void(const OutFrame&, std::uint64_t seq)>;

  explicit Host(Frames frames = Frames::kept);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  Child& child() { return child_; }

  // send: REQUEST_HEAD with "bodyBytes" set to body.size(), then the body in REQUEST_BODY
  // frames of at most 1 MiB and REQUEST_END (no REQUEST_END for an empty body).
  void send(std::uint32_t id, Json head, std::string_view body = {});
  // send_raw: a REQUEST_HEAD frame with `payload` as it is.
  void send_raw(std::uint32_t id, std::string_view payload);
  void cancel(std::uint32_t id);

  // pump_one: reads and folds one frame within `timeout`; false at end of output or when
  // nothing came in time.
  bool pump_one(std::chrono::milliseconds timeout, const OnFrame& on_frame = {});
  // pump_until: pump_one until `done()` holds, output ends or `timeout` passes; returns done().
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout, const OnFrame& on_frame = {});
  // wait: pump_until every listed request is complete.
  bool wait(const std::vector<std::uint32_t>& ids, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // run: send, then wait for that request alone; returns its frames.
  Exchange run(std::uint32_t id, Json head, std::string_view body = {},
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

  Exchange& exchange(std::uint32_t id);
  // exchanges: every request id written or answered so far.
  const std::map<std::uint32_t, Exchange>& exchanges() const { return exchanges_; }
  std::uint64_t frames_read() const { return seq_; }
  // output_ended: quicdial closed its standard output (or the stream broke).
  bool output_ended() const { return output_ended_; }

 private:
  Child child_;
  bool keep_;
  std::map<std::uint32_t, Exchange> exchanges_;
  std::uint64_t seq_ = 0;
  bool output_ended_ = false;
};

// request_head: {"url","method","headers":[],"bodyBytes":0} plus `extra`'s keys (which win).
Json request_head(std::string_view url, std::string_view method = "GET", const Json& extra = Json::object());

}  // namespace quicdial::test
