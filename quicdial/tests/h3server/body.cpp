#include "body.hpp"

#include <algorithm>
#include <array>

#include "pattern.hpp"

namespace h3server {

namespace {

// kBlockPeriods: the static pattern block holds this many whole periods, so a slice
// starting at any phase can run for at least (kBlockPeriods - 1) periods.
constexpr std::size_t kBlockPeriods = 256;
constexpr std::size_t kBlockSize = kPatternPeriod * kBlockPeriods;
constexpr std::size_t kMaxSlice = kBlockSize - kPatternPeriod;

const std::array<std::uint8_t, kBlockSize>& pattern_block() {
  static const auto block = [] {
    std::array<std::uint8_t, kBlockSize> b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = pattern_byte(i);
    return b;
  }();
  return block;
}

// fill_pattern: vectors over the static block for body bytes [offset, end).
std::size_t fill_pattern(nghttp3_vec* vec, std::size_t count, std::uint64_t& offset, std::uint64_t end) {
  std::size_t n = 0;
  while (n < count && offset < end) {
    const std::size_t phase = offset % kPatternPeriod;
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, kMaxSlice));
    vec[n].base = const_cast<std::uint8_t*>(pattern_block().data() + phase);
    vec[n].len = len;
    offset += len;
    ++n;
  }
  return n;
}

}  // namespace

BodySource BodySource::text(std::string s) {
  BodySource b;
  b.kind_ = Kind::Text;
  b.total_ = s.size();
  b.text_ = std::move(s);
  return b;
}

BodySource BodySource::pattern(std::uint64_t total) {
  BodySource b;
  b.kind_ = Kind::Pattern;
  b.total_ = total;
  return b;
}

BodySource BodySource::paced(std::uint64_t chunks, std::uint64_t chunk_bytes, Timestamp interval) {
  BodySource b;
  b.kind_ = Kind::Paced;
  b.total_ = chunks * chunk_bytes;
  b.chunk_bytes_ = chunk_bytes;
  b.interval_ = interval;
  return b;
}

BodySource BodySource::stalled_pattern(std::uint64_t total) {
  BodySource b;
  b.kind_ = Kind::Stalled;
  b.total_ = total;
  return b;
}

nghttp3_ssize BodySource::read(nghttp3_vec* vec, std::size_t count, bool& eof, Timestamp now) {
  eof = false;
  wake_at_ = kNever;
  switch (kind_) {
    case Kind::Text: {
      std::size_t n = 0;
      if (offset_ < total_ && count > 0) {
        vec[0].base = reinterpret_cast<std::uint8_t*>(text_.data()) + offset_;
        vec[0].len = static_cast<std::size_t>(total_ - offset_);
        offset_ = total_;
        n = 1;
      }
      eof = true;
      return static_cast<nghttp3_ssize>(n);
    }
    case Kind::Pattern: {
      std::size_t n = fill_pattern(vec, count, offset_, total_);
      eof = offset_ == total_;
      return static_cast<nghttp3_ssize>(n);
    }
    case Kind::Stalled: {
      std::size_t n = fill_pattern(vec, count, offset_, total_);
      return n == 0 ? NGHTTP3_ERR_WOULDBLOCK : static_cast<nghttp3_ssize>(n);
    }
    case Kind::Paced: {
      if (offset_ == total_) {
        eof = true;
        return 0;
      }
      if (offset_ == chunk_end_) {
        if (now < next_chunk_) {
          wake_at_ = next_chunk_;
          return NGHTTP3_ERR_WOULDBLOCK;
        }
        chunk_end_ = offset_ + chunk_bytes_;
      }
      std::size_t n = fill_pattern(vec, count, offset_, chunk_end_);
      if (offset_ == chunk_end_) next_chunk_ = now + interval_;
      eof = offset_ == total_;
      return static_cast<nghttp3_ssize>(n);
    }
  }
  return 0;
}

}  // namespace h3server
