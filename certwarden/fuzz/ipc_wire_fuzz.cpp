// Fuzz target: the body decoder of the daemon's socket transport. Any input either fails to
// decode or decodes into a message that encodes back to the same body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/ipc_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace certwarden::platform::ipc;
  const std::span<const std::uint8_t> body(data, size);
  std::optional<WireMessage> message = decodeBody(body);
  if (!message) {
    return 0;
  }
  // The encoding is canonical (entries in key order), so a body that decodes and re-encodes
  // must give the same message back; the bytes may differ only in entry order.
  const std::vector<std::uint8_t> frame = encodeFrame(*message);
  const std::span<const std::uint8_t, kLengthBytes> prefix(frame.data(), kLengthBytes);
  if (decodeLength(prefix) != frame.size() - kLengthBytes) {
    std::abort();
  }
  std::optional<WireMessage> again = decodeBody(std::span(frame).subspan(kLengthBytes));
  if (!again || !(*again == *message)) {
    std::abort();
  }
  return 0;
}
