// quic_frames.hpp: a walk over the frames of a decrypted QUIC packet payload that picks
// out the STOP_SENDING frames. ngtcp2 acts on a server's STOP_SENDING without telling the
// application, which still has to end the request it stopped.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quicdial {

// StopSending: one STOP_SENDING frame (RFC 9000, 19.5).
struct StopSending {
  std::int64_t stream_id = 0;
  std::uint64_t app_error_code = 0;
  bool operator==(const StopSending&) const = default;
};

// find_stop_sending: appends to `out` the STOP_SENDING frames of `payload`, the plaintext
// of one 1-RTT packet, in their order. The walk knows the frames of RFC 9000 (section 19)
// and DATAGRAM (RFC 9221); it stops at the first frame it cannot read in full, whose
// packet the QUIC stack rejects anyway. Cost: a few varint reads per frame; frame
// contents are skipped, not read.
void find_stop_sending(std::span<const std::uint8_t> payload, std::vector<StopSending>& out);

}  // namespace quicdial
