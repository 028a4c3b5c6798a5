// body.hpp: BodySource, the producer of one response body for nghttp3's read_data.
// Every byte it hands out stays valid until the source is destroyed, which the connection
// does only after the stream is closed (all data acknowledged or the stream reset).
#pragma once

#include <cstdint>
#include <string>

#include <nghttp3/nghttp3.h>

#include "clock.hpp"

namespace h3server {

class BodySource {
 public:
  // A default source is an empty body.
  BodySource() = default;

  // text: the body is `s`.
  static BodySource text(std::string s);
  // pattern: `total` pattern bytes.
  static BodySource pattern(std::uint64_t total);
  // paced: `chunks` chunks of `chunk_bytes` pattern bytes, `interval` apart; the first chunk
  // is ready at once.
  static BodySource paced(std::uint64_t chunks, std::uint64_t chunk_bytes, Timestamp interval);
  // stalled_pattern: `total` pattern bytes, after which the body never ends.
  static BodySource stalled_pattern(std::uint64_t total);

  // read: fills up to `count` vectors with the next bytes; returns how many were filled and
  // sets `eof` when the body is complete, or returns NGHTTP3_ERR_WOULDBLOCK when nothing is
  // ready yet (see wake_at()).
  nghttp3_ssize read(nghttp3_vec* vec, std::size_t count, bool& eof, Timestamp now);

  // wake_at: after a WOULDBLOCK, when the next bytes are ready; kNever for a stalled body.
  Timestamp wake_at() const { return wake_at_; }
  // provided: body bytes handed out so far.
  std::uint64_t provided() const { return offset_; }

 private:
  enum class Kind { Text, Pattern, Paced, Stalled };

  Kind kind_ = Kind::Text;
  std::string text_;
  std::uint64_t total_ = 0;        // whole body length (Paced: chunks * chunk_bytes)
  std::uint64_t offset_ = 0;       // bytes handed out
  std::uint64_t chunk_bytes_ = 0;  // Paced
  std::uint64_t chunk_end_ = 0;    // Paced: offset at which the current chunk ends
  Timestamp interval_ = 0;         // Paced
  Timestamp next_chunk_ = 0;       // Paced: when the next chunk may start
  Timestamp wake_at_ = kNever;
};

}  // namespace h3server
