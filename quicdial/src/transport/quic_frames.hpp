// quic_frames.hpp: a walk over the frames of a decrypted QUIC packet payload, and the use
// quicdial makes of it: picking out the STOP_SENDING frames. ngtcp2 acts on a server's
// STOP_SENDING without telling the application, which still has to end the request it
// stopped. The walk is a template, so that what a caller does per frame is inlined.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quicdial {

namespace frames {

// Reader: the unread rest of a payload. A read that would pass the end returns false;
// the walk stops there, so where such a read leaves the reader does not matter.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool empty() const { return p_ == end_; }
  std::uint8_t peek() const { return *p_; }
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

  // varint: a variable-length integer (RFC 9000, 16): 1, 2, 4 or 8 bytes as its first
  // two bits say.
  bool varint(std::uint64_t& v) {
    if (empty()) return false;
    const std::size_t n = std::size_t{1} << (*p_ >> 6);
    if (left() < n) return false;
    v = *p_++ & 0x3f;
    for (std::size_t i = 1; i < n; ++i) v = (v << 8) | *p_++;
    return true;
  }
  bool varints(std::size_t count) {
    std::uint64_t ignored;
    for (std::size_t i = 0; i < count; ++i) {
      if (!varint(ignored)) return false;
    }
    return true;
  }
  bool skip(std::uint64_t n) {
    if (n > left()) return false;
    p_ += n;
    return true;
  }
  // skip_counted: a varint length, then that many bytes.
  bool skip_counted() {
    std::uint64_t n;
    return varint(n) && skip(n);
  }
  void skip_zeros() {
    while (p_ != end_ && *p_ == 0) ++p_;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// skip_ack: the rest of an ACK frame after its type: largest acknowledged, delay, range
// count, first range, then a gap and a length per further range; with ECN three counts.
inline bool skip_ack(Reader& r, bool ecn) {
  std::uint64_t ranges;
  if (!r.varints(2) || !r.varint(ranges) || !r.varints(1)) return false;
  for (std::uint64_t i = 0; i < ranges; ++i) {
    if (!r.varints(2)) return false;
  }
  return !ecn || r.varints(3);
}

// skip_frame: the rest of one frame of type `type`; false when the type is unknown or the
// frame runs past the payload.
inline bool skip_frame(Reader& r, std::uint8_t type) {
  if (type >= 0x08 && type <= 0x0f) {  // STREAM: id, OFF bit: offset, LEN bit: length
    if (!r.varints(1)) return false;
    if ((type & 0x04) && !r.varints(1)) return false;
    return (type & 0x02) ? r.skip_counted() : r.skip(r.left());
  }
  switch (type) {
    case 0x00:  // PADDING, in runs
      r.skip_zeros();
      return true;
    case 0x01:  // PING
    case 0x1e:  // HANDSHAKE_DONE
      return true;
    case 0x02:  // ACK
    case 0x03:  // ACK_ECN
      return skip_ack(r, type == 0x03);
    case 0x04:  // RESET_STREAM: id, code, final size
      return r.varints(3);
    case 0x05:  // STOP_SENDING: id, application error code
      return r.varints(2);
    case 0x06:  // CRYPTO: offset, length, data
      return r.varints(1) && r.skip_counted();
    case 0x07:  // NEW_TOKEN: length, token
      return r.skip_counted();
    case 0x10:  // MAX_DATA
    case 0x12:  // MAX_STREAMS (bidirectional)
    case 0x13:  // MAX_STREAMS (unidirectional)
    case 0x14:  // DATA_BLOCKED
    case 0x16:  // STREAMS_BLOCKED (bidirectional)
    case 0x17:  // STREAMS_BLOCKED (unidirectional)
    case 0x19:  // RETIRE_CONNECTION_ID
      return r.varints(1);
    case 0x11:  // MAX_STREAM_DATA: id, limit
    case 0x15:  // STREAM_DATA_BLOCKED: id, limit
      return r.varints(2);
    case 0x18: {  // NEW_CONNECTION_ID: sequence, retire prior to, 8-bit length, id, reset token
      if (!r.varints(2) || r.empty()) return false;
      const std::uint8_t len = r.peek();
      return r.skip(1) && r.skip(len) && r.skip(16);
    }
    case 0x1a:  // PATH_CHALLENGE
    case 0x1b:  // PATH_RESPONSE
      return r.skip(8);
    case 0x1c:  // CONNECTION_CLOSE (transport): code, frame type, reason
      return r.varints(2) && r.skip_counted();
    case 0x1d:  // CONNECTION_CLOSE (application): code, reason
      return r.varints(1) && r.skip_counted();
    case 0x30:  // DATAGRAM to the end of the packet
      return r.skip(r.left());
    case 0x31:  // DATAGRAM with length
      return r.skip_counted();
    default:
      return false;
  }
}

// walk: the frames of `payload`, the plaintext of one packet, in order. The walk knows the
// frames of RFC 9000 (section 19) and DATAGRAM (RFC 9221). For each frame it calls
// `on_frame(type, body)`, `body` a reader positioned after the type (the callee may copy
// it and read from the copy), then skips the frame; it stops when `on_frame` returns false
// or at the first frame it cannot read in full, whose packet the QUIC stack rejects anyway.
// Returns whether it read the whole payload. Cost: a few varint reads per frame; frame
// contents are skipped, not read.
template <class OnFrame>
bool walk(std::span<const std::uint8_t> payload, OnFrame&& on_frame) {
  Reader r(payload);
  while (!r.empty()) {
    // Frame types are varints; every frame read here has a one-byte type, the shortest
    // encoding the QUIC stack insists on.
    const std::uint8_t type = r.peek();
    if (!r.skip(1)) return false;
    if (!on_frame(type, static_cast<const Reader&>(r)) || !skip_frame(r, type)) return false;
  }
  return true;
}

}  // namespace frames

// StopSending: one STOP_SENDING frame (RFC 9000, 19.5).
struct StopSending {
  std::int64_t stream_id = 0;
  std::uint64_t app_error_code = 0;
  bool operator==(const StopSending&) const = default;
};

// find_stop_sending: appends to `out` the STOP_SENDING frames of `payload`, the plaintext
// of one 1-RTT packet, in their order, as far as frames::walk reads.
void find_stop_sending(std::span<const std::uint8_t> payload, std::vector<StopSending>& out);

}  // namespace quicdial
