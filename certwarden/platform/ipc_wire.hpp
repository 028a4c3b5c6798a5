// The wire encoding of one message of the interprocess channel.
//
// A frame is a 4-byte big-endian body length, then the body:
//   flags      u8      bit 0: the sender waits for a reply; no other bit may be set
//   id         u64 BE  the sender's message number, not 0
//   inReplyTo  u64 BE  the id of the request this message answers, or 0
//   count      u32 BE  number of entries, then each entry:
//     key      u32 BE length, bytes (no NUL)
//     type     u8      1 string, 2 bool, 3 int64
//     value    string: u32 BE length, bytes (no NUL); bool: u8 0 or 1; int64: 8 bytes BE
// A body is malformed when it does not end exactly after its last entry, names a key twice,
// or breaks any rule above; a reply that itself waits for a reply is malformed too.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/ipc_dictionary.hpp"

namespace certwarden::platform::ipc {

// kMaxBodyBytes: the largest body a receiver accepts: just above the largest request the client
// builds, a "delete" with a PEM of 4 MiB (kMaxPemBytes in client.hpp) and kMaxRequestOverhead
// bytes of framing, keys and fingerprint; a frame announcing more is malformed. A receiver
// grows its buffer as the bytes arrive, never to the announced size up front.
inline constexpr std::uint32_t kMaxRequestOverhead = 1024;
inline constexpr std::uint32_t kMaxBodyBytes = (4u << 20) + kMaxRequestOverhead;
inline constexpr std::size_t kLengthBytes = 4;

struct WireMessage {
  std::uint64_t id = 0;
  std::uint64_t inReplyTo = 0;
  bool expectsReply = false;
  Entries entries;

  bool operator==(const WireMessage&) const = default;
};

// encodeFrame: the length prefix and the body of `message`.
std::vector<std::uint8_t> encodeFrame(const WireMessage& message);

// decodeLength: the body length that a 4-byte prefix announces.
std::uint32_t decodeLength(std::span<const std::uint8_t, kLengthBytes> prefix);

// decodeBody: the message of one body, or none when the body is malformed.
std::optional<WireMessage> decodeBody(std::span<const std::uint8_t> body);

}  // namespace certwarden::platform::ipc
