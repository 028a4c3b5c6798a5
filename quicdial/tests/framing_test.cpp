#include <gtest/gtest.h>

#include <cstring>

#include "framing.hpp"

namespace quicdial {
namespace {

// MemorySource: hands out its bytes at most `step` at a time, then end of input, or an
// error once exhausted when `fail_text` is set.
class MemorySource : public ByteSource {
 public:
  MemorySource(std::string data, std::size_t step, std::string fail_text = "")
      : data_(std::move(data)), step_(step), fail_(std::move(fail_text)) {}
  long read(std::uint8_t* buf, std::size_t len, std::string& error) override {
    if (pos_ == data_.size()) {
      if (!fail_.empty()) {
        error = fail_;
        return -1;
      }
      return 0;
    }
    const std::size_t n = std::min({len, step_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }
  std::size_t pos() const { return pos_; }

 private:
  std::string data_;
  std::size_t pos_ = 0, step_;
  std::string fail_;
};

std::string str(const EncodedFrame& f) { return std::string(f.begin(), f.end()); }

TEST(Framing, EncodeLayout) {
  EXPECT_EQ(str(encode_frame(0x23, 7, std::string_view())), std::string("\x23\x00\x00\x00\x07\x00\x00\x00\x00", 9));
  EXPECT_EQ(str(encode_frame(FrameKind::response_body, 258, "hi")),
            std::string("\x21\x00\x00\x01\x02\x00\x00\x00\x02hi", 11));
  const auto big = encode_frame(FrameKind::response_body, 0xFFFFFFFF, std::string(70000, 'z'));
  EXPECT_EQ(big.size(), 70009u);
  EXPECT_EQ(big.capacity(), 70009u);
  EXPECT_EQ(str(big).substr(0, 9), std::string("\x21\xff\xff\xff\xff\x00\x01\x11\x70", 9));
}

TEST(Framing, DecodesWhateverTheReadSizes) {
  const std::string wire = str(encode_frame(0x7F, 9, "abc")) + str(encode_frame(0x10, 1, "")) +
                           str(encode_frame(0x11, 2, std::string(1000, 'q')));
  for (std::size_t step : {1u, 2u, 8u, 9u, 4096u}) {
    MemorySource src(wire, step);
    auto a = std::get<Frame>(read_frame(src));
    EXPECT_EQ(a.kind, 0x7F);
    EXPECT_EQ(a.id, 9u);
    EXPECT_EQ(std::string(a.payload.begin(), a.payload.end()), "abc");
    auto b = std::get<Frame>(read_frame(src));
    EXPECT_EQ(b.kind, 0x10);
    EXPECT_TRUE(b.payload.empty());
    auto c = std::get<Frame>(read_frame(src));
    EXPECT_EQ(c.payload.size(), 1000u);
    EXPECT_TRUE(std::holds_alternative<EndOfInput>(read_frame(src))) << "step " << step;
  }
}

TEST(Framing, EndsAndErrors) {
  struct Case {
    std::string input;
    std::string fail;
    std::string want;  // "" = clean end of input
  } cases[] = {
      {"", "", ""},
      {std::string("\x10\x00\x00", 3), "", ""},
      {std::string("\x10\x00\x00\x00\x01\x00\x00\x00", 8), "", ""},
      {std::string("\x10\x00\x00\x00\x01\x00\x00\x00\x05"
                   "ab",
                   11),
       "", "early eof"},
      {std::string("\x10\x00\x00\x00\x01\x01\x00\x00\x01", 9), "",
       "frame payload of 16777217 bytes exceeds the 16777216-byte ceiling"},
      {std::string("\x10\x00\x00\x00\x01\xff\xff\xff\xff", 9), "",
       "frame payload of 4294967295 bytes exceeds the 16777216-byte ceiling"},
      {std::string("\x10\x00", 2), "Input/output error", "Input/output error"},
  };
  for (const auto& c : cases) {
    MemorySource src(c.input, 3, c.fail);
    auto r = read_frame(src);
    if (c.want.empty()) {
      EXPECT_TRUE(std::holds_alternative<EndOfInput>(r)) << c.input.size();
    } else {
      ASSERT_TRUE(std::holds_alternative<ReadError>(r)) << c.want;
      EXPECT_EQ(std::get<ReadError>(r).text, c.want);
    }
  }
}

TEST(Framing, CeilingIsInclusiveAndNothingAfterAnOversizedHeaderIsRead) {
  std::string at = std::string("\x10\x00\x00\x00\x01\x01\x00\x00\x00", 9) + std::string(16777216, 'x');
  MemorySource ok(at, 1 << 20);
  EXPECT_EQ(std::get<Frame>(read_frame(ok)).payload.size(), 16777216u);

  std::string over = std::string("\x10\x00\x00\x00\x01\x01\x00\x00\x01", 9) + "more";
  MemorySource src(over, 1);
  EXPECT_TRUE(std::holds_alternative<ReadError>(read_frame(src)));
  EXPECT_EQ(src.pos(), 9u);
}

// whole_frame_at_front: true exactly when read_frame could take the first frame from the
// bytes alone, which lets the reader hand over the frames one read brought in together.
TEST(Framing, WholeFrameAtFront) {
  const std::string two = str(encode_frame(0x10, 1, "abc")) + str(encode_frame(0x12, 1, ""));
  const std::string over = std::string("\x10\x00\x00\x00\x01\x01\x00\x00\x01", 9) + std::string(16, 'x');
  struct Case {
    std::string bytes;
    bool whole;
  } cases[] = {
      {"", false},
      {two.substr(0, 8), false},   // part of a header
      {two.substr(0, 9), false},   // a header without its payload
      {two.substr(0, 11), false},  // a payload cut short
      {two.substr(0, 12), true},   // exactly one frame
      {two, true},                 // one frame and more
      {two.substr(12), true},      // an empty payload
      {over, false},               // over the ceiling: read_frame's to reject
  };
  for (const auto& c : cases) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    EXPECT_EQ(whole_frame_at_front({p, c.bytes.size()}), c.whole) << c.bytes.size() << " bytes";
  }
}

}  // namespace
}  // namespace quicdial
