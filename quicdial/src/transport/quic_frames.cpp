#include "quic_frames.hpp"

namespace quicdial {

void find_stop_sending(std::span<const std::uint8_t> payload, std::vector<StopSending>& out) {
  frames::walk(payload, [&](std::uint8_t type, frames::Reader body) {
    std::uint64_t id, code;
    if (type == 0x05 && body.varint(id) && body.varint(code)) {  // STOP_SENDING: id, code
      out.push_back({static_cast<std::int64_t>(id), code});
    }
    return true;
  });
}

}  // namespace quicdial
