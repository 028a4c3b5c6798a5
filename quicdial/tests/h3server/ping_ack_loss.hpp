// ping_ack_loss.hpp: the packet filter of --lose-ping-acks: a client's 1-RTT packets that
// carry only acknowledgements and a PING are dropped as if the path had lost them.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>

namespace h3server {

// only_acks_and_ping: whether the decrypted payload `p` (`len` bytes) of a packet holds
// nothing but ACK, PING and PADDING frames, with at least one PING. A payload that cannot
// be parsed as such frames answers false.
bool only_acks_and_ping(const std::uint8_t* p, std::size_t len);

// decrypt_losing_ping_acks: ngtcp2's decrypt callback (the GnuTLS helper's) that fails
// a short-header packet whose payload only_acks_and_ping accepts, so that ngtcp2 drops it
// unread and unacknowledged. Long-header packets (the handshake) pass untouched.
int decrypt_losing_ping_acks(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                             const std::uint8_t* ciphertext, std::size_t ciphertextlen, const std::uint8_t* nonce,
                             std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen);

}  // namespace h3server
