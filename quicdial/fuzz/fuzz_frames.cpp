// fuzz_frames: read_frame over an arbitrary byte stream, read three ways: whole (every
// read gets all it asks for), one byte per read, and in reads whose sizes come from the
// input. The three must decode the same frames and end the same way, and the decoded
// frames, encoded again, must give back the bytes they were read from.
//
// Input layout (FuzzedDataProvider): the last byte n and the n bytes before it (read
// backwards) are the read-size script; the rest, from the front, is the stream. Script
// byte b is a read of b + 1 bytes, 255 a read of everything asked for; the script
// repeats. An input ending in 0x00 therefore has an empty script (reads of one byte).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "framing.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// ScriptedSource: hands out `bytes` in reads of at most the next script size each (no
// limit for an empty script). reads_at_end() counts reads made after the bytes ran out.
class ScriptedSource final : public quicdial::ByteSource {
 public:
  ScriptedSource(std::span<const std::uint8_t> bytes, std::vector<std::size_t> sizes)
      : bytes_(bytes), sizes_(std::move(sizes)) {}

  long read(std::uint8_t* buf, std::size_t len, std::string&) override {
    check(len > 0);
    if (pos_ == bytes_.size()) {
      ++reads_at_end_;
      return 0;
    }
    std::size_t n = std::min(len, bytes_.size() - pos_);
    if (!sizes_.empty()) n = std::min(n, sizes_[next_++ % sizes_.size()]);
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }

  std::size_t consumed() const { return pos_; }
  std::size_t reads_at_end() const { return reads_at_end_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::vector<std::size_t> sizes_;
  std::size_t pos_ = 0;
  std::size_t next_ = 0;
  std::size_t reads_at_end_ = 0;
};

// Outcome: what decoding a whole stream gave: the frames, then how it ended
// (empty text for a clean end, else the error), and where it stopped.
struct Outcome {
  std::vector<quicdial::Frame> frames;
  bool clean_end = false;
  std::string error;
  std::size_t consumed = 0;
};

bool same_frames(const std::vector<quicdial::Frame>& a, const std::vector<quicdial::Frame>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].id != b[i].id || a[i].payload != b[i].payload) return false;
  }
  return true;
}

Outcome decode_all(std::span<const std::uint8_t> stream, std::vector<std::size_t> sizes) {
  ScriptedSource source(stream, std::move(sizes));
  Outcome out;
  for (;;) {
    auto result = quicdial::read_frame(source);
    if (auto* frame = std::get_if<quicdial::Frame>(&result)) {
      out.frames.push_back(std::move(*frame));
      continue;
    }
    if (std::holds_alternative<quicdial::EndOfInput>(result)) {
      out.clean_end = true;
    } else {
      out.error = std::get<quicdial::ReadError>(result).text;
      check(!out.error.empty());
    }
    break;
  }
  // The decoder stops at the first end of input it sees and never reads past it.
  check(source.reads_at_end() <= 1);
  out.consumed = source.consumed();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::size_t script_length = provider.ConsumeIntegral<std::uint8_t>();
  std::vector<std::size_t> script;
  for (std::size_t i = 0; i < script_length && provider.remaining_bytes() > 0; ++i) {
    const std::uint8_t b = provider.ConsumeIntegral<std::uint8_t>();
    script.push_back(b == 255 ? SIZE_MAX : std::size_t{b} + 1);
  }
  const std::vector<std::uint8_t> stream = provider.ConsumeRemainingBytes<std::uint8_t>();

  const Outcome whole = decode_all(stream, {});
  const Outcome single = decode_all(stream, {1});
  const Outcome scripted = decode_all(stream, script);
  for (const Outcome* other : {&single, &scripted}) {
    check(same_frames(whole.frames, other->frames));
    check(whole.clean_end == other->clean_end);
    check(whole.error == other->error);
    check(whole.consumed == other->consumed);
  }

  // The frames encoded again are the bytes they came from, and what follows them
  // explains how decoding ended.
  std::vector<std::uint8_t> again;
  for (const auto& frame : whole.frames) {
    const auto encoded = quicdial::encode_frame(frame.kind, frame.id, frame.payload);
    check(encoded.size() == quicdial::frame_header_size + frame.payload.size());
    again.insert(again.end(), encoded.begin(), encoded.end());
  }
  check(again.size() <= stream.size());
  check(std::equal(again.begin(), again.end(), stream.begin()));
  const std::size_t rest = stream.size() - again.size();
  if (whole.clean_end) {
    check(rest < quicdial::frame_header_size && whole.consumed == stream.size());
  } else {
    check(rest >= quicdial::frame_header_size);
    const std::uint8_t* header = stream.data() + again.size();
    const std::uint32_t length = (std::uint32_t{header[5]} << 24) | (std::uint32_t{header[6]} << 16) |
                                 (std::uint32_t{header[7]} << 8) | header[8];
    if (length > quicdial::max_inbound_payload) {
      // Refused from the header alone: no payload byte was read.
      check(whole.consumed == again.size() + quicdial::frame_header_size);
      check(whole.error.find("ceiling") != std::string::npos);
    } else {
      check(rest - quicdial::frame_header_size < length);
      check(whole.error == "early eof" && whole.consumed == stream.size());
    }
  }
  return 0;
}
