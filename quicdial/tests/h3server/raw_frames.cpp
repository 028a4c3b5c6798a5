#include "raw_frames.hpp"

#include <cstdint>

namespace h3server {

namespace {

// append_varint: a QUIC variable-length integer (RFC 9000, 16).
void append_varint(std::string& out, std::uint64_t v) {
  if (v < 64) {
    out.push_back(static_cast<char>(v));
  } else if (v < 16384) {
    out.push_back(static_cast<char>(0x40 | (v >> 8)));
    out.push_back(static_cast<char>(v & 0xff));
  } else if (v < (1ull << 30)) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      const auto b = static_cast<std::uint8_t>((v >> shift) & 0xff);
      out.push_back(static_cast<char>(shift == 24 ? (0x80 | b) : b));
    }
  } else {
    for (int shift = 56; shift >= 0; shift -= 8) {
      const auto b = static_cast<std::uint8_t>((v >> shift) & 0xff);
      out.push_back(static_cast<char>(shift == 56 ? (0xc0 | b) : b));
    }
  }
}

// append_prefixed_int: an HPACK/QPACK prefixed integer of `prefix_bits` bits whose first
// byte carries the flag bits `first`.
void append_prefixed_int(std::string& out, std::uint8_t first, int prefix_bits, std::uint64_t v) {
  const std::uint64_t max = (1u << prefix_bits) - 1;
  if (v < max) {
    out.push_back(static_cast<char>(first | v));
    return;
  }
  out.push_back(static_cast<char>(first | max));
  v -= max;
  while (v >= 128) {
    out.push_back(static_cast<char>(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

}  // namespace

std::string encode_headers_frame(const HeaderList& fields) {
  // Field section prefix: Required Insert Count 0, Delta Base 0.
  std::string block("\0\0", 2);
  for (const auto& [name, value] : fields) {
    // Literal Field Line with Literal Name: 001 N=0 H=0, name length in a 3-bit prefix.
    append_prefixed_int(block, 0x20, 3, name.size());
    block += name;
    // Value: H=0, length in a 7-bit prefix.
    append_prefixed_int(block, 0x00, 7, value.size());
    block += value;
  }
  std::string frame;
  append_varint(frame, 0x01);
  append_varint(frame, block.size());
  return frame + block;
}

std::string encode_data_frame(std::string_view body) {
  std::string frame;
  append_varint(frame, 0x00);
  append_varint(frame, body.size());
  frame.append(body);
  return frame;
}

}  // namespace h3server
