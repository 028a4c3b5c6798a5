#include "ping_ack_loss.hpp"

#include <ngtcp2/ngtcp2_crypto.h>

#include "quic_frames.hpp"

namespace h3server {

bool only_acks_and_ping(const std::uint8_t* p, std::size_t len) {
  bool ping = false, other = false;
  const bool whole = quicdial::frames::walk({p, len}, [&](std::uint8_t type, const quicdial::frames::Reader&) {
    if (type == 0x01) {
      ping = true;
    } else if (type > 0x03) {  // anything but PADDING (0x00) and ACK (0x02, 0x03)
      other = true;
    }
    return !other;
  });
  return whole && ping;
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
