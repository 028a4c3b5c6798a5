// fuzz_quic_frames: find_stop_sending over an arbitrary payload and over a prefix of it.
// The walk must stay inside the bytes, take at least three bytes per frame it finds, and
// find in a prefix exactly the first frames it finds in the whole (more bytes can end a
// frame that the prefix cut short, never change what came before).
//
// Input layout: the first two bytes (big-endian) pick the prefix length, modulo the size
// of the rest, which is the payload.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "quic_frames.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::span<const std::uint8_t> payload(data + 2, size - 2);
  const std::size_t cut = payload.empty() ? 0 : ((std::size_t{data[0]} << 8) | data[1]) % (payload.size() + 1);

  std::vector<quicdial::StopSending> whole;
  quicdial::find_stop_sending(payload, whole);
  check(whole.size() * 3 <= payload.size());
  for (const auto& f : whole) {
    check(f.stream_id >= 0);
    check(f.app_error_code < (std::uint64_t{1} << 62));
  }

  std::vector<quicdial::StopSending> prefix;
  quicdial::find_stop_sending(payload.first(cut), prefix);
  check(prefix.size() <= whole.size());
  for (std::size_t i = 0; i < prefix.size(); ++i) check(prefix[i] == whole[i]);
  return 0;
}
