#include "ping_ack_loss.hpp"

#include <ngtcp2/ngtcp2_crypto.h>

namespace h3server {

namespace {

// read_varint: a QUIC variable-length integer at `p` (`*pos` advanced past it); false
// when it runs past `len`.
bool read_varint(const std::uint8_t* p, std::size_t len, std::size_t* pos, std::uint64_t* out) {
  if (*pos >= len) return false;
  const std::size_t n = std::size_t{1} << (p[*pos] >> 6);
  if (len - *pos < n) return false;
  std::uint64_t v = p[*pos] & 0x3f;
  for (std::size_t i = 1; i < n; ++i) v = (v << 8) | p[*pos + i];
  *pos += n;
  *out = v;
  return true;
}

}  // namespace

bool only_acks_and_ping(const std::uint8_t* p, std::size_t len) {
  bool ping = false;
  std::size_t pos = 0;
  while (pos < len) {
    std::uint64_t type = 0;
    if (!read_varint(p, len, &pos, &type)) return false;
    switch (type) {
      case 0x00:  // PADDING
        break;
      case 0x01:  // PING
        ping = true;
        break;
      case 0x02:    // ACK
      case 0x03: {  // ACK with ECN counts
        std::uint64_t largest, delay, ranges, first, v;
        if (!read_varint(p, len, &pos, &largest) || !read_varint(p, len, &pos, &delay) ||
            !read_varint(p, len, &pos, &ranges) || !read_varint(p, len, &pos, &first)) {
          return false;
        }
        // Each further range is a gap and a length; ECN adds three counts.
        const std::uint64_t fields = ranges * 2 + (type == 0x03 ? 3 : 0);
        if (ranges > len) return false;
        for (std::uint64_t i = 0; i < fields; ++i) {
          if (!read_varint(p, len, &pos, &v)) return false;
        }
        break;
      }
      default:
        return false;
    }
  }
  return ping;
}

int decrypt_losing_ping_acks(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                             const std::uint8_t* ciphertext, std::size_t ciphertextlen, const std::uint8_t* nonce,
                             std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen) {
  const int rv =
      ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen);
  if (rv != 0 || aadlen == 0 || (aad[0] & 0x80) != 0 || ciphertextlen < aead->max_overhead) return rv;
  return only_acks_and_ping(dest, ciphertextlen - aead->max_overhead) ? NGTCP2_ERR_DECRYPT : 0;
}

}  // namespace h3server
