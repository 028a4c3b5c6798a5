// Tests of find_stop_sending: which STOP_SENDING frames the walk over a 1-RTT payload
// finds behind every other kind of frame, and where it stops.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quic_frames.hpp"

namespace quicdial {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// stop: a STOP_SENDING frame for stream 4 with H3_REQUEST_REJECTED (0x10b), its code in
// a two-byte varint.
const Bytes kStop = {0x05, 0x04, 0x41, 0x0b};
const StopSending kStopFound{4, 0x10b};

TEST(QuicFrames, FindsStopSendingBehindEveryKindOfFrame) {
  const struct {
    const char* name;
    Bytes before;  // a frame followed by kStop
  } cases[] = {
      {"PADDING run", {0x00, 0x00, 0x00}},
      {"PING", {0x01}},
      {"ACK, two more ranges", {0x02, 0x0a, 0x00, 0x02, 0x01, 0x01, 0x01, 0x00, 0x00}},
      {"ACK_ECN", {0x03, 0x0a, 0x00, 0x00, 0x01, 0x05, 0x06, 0x07}},
      {"RESET_STREAM", {0x04, 0x04, 0x41, 0x0c, 0x80, 0x01, 0x00, 0x00}},
      {"CRYPTO", {0x06, 0x00, 0x03, 'a', 'b', 'c'}},
      {"NEW_TOKEN", {0x07, 0x02, 0xaa, 0xbb}},
      {"STREAM with offset and length", {0x0e, 0x00, 0x44, 0x00, 0x02, 0x05, 0x05}},
      {"STREAM with length and FIN", {0x0b, 0x03, 0x01, 0x00}},
      {"STREAM with no fields but length", {0x0a, 0x07, 0x00}},
      {"MAX_DATA", {0x10, 0x80, 0x10, 0x00, 0x00}},
      {"MAX_STREAM_DATA", {0x11, 0x00, 0x44, 0x00}},
      {"MAX_STREAMS bidi / uni", {0x12, 0x10, 0x13, 0x10}},
      {"DATA_BLOCKED", {0x14, 0x01}},
      {"STREAM_DATA_BLOCKED", {0x15, 0x00, 0x01}},
      {"STREAMS_BLOCKED bidi / uni", {0x16, 0x01, 0x17, 0x01}},
      {"NEW_CONNECTION_ID", cat({{0x18, 0x01, 0x00, 0x04, 1, 2, 3, 4}, Bytes(16, 0xee)})},
      {"RETIRE_CONNECTION_ID", {0x19, 0x01}},
      {"PATH_CHALLENGE / PATH_RESPONSE", cat({{0x1a}, Bytes(8, 0x05), {0x1b}, Bytes(8, 0x05)})},
      {"HANDSHAKE_DONE", {0x1e}},
      {"DATAGRAM with length", {0x31, 0x02, 0x05, 0x05}},
      {"STOP_SENDING with an eight-byte stream id", {0x05, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x41, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StopSending> found;
    find_stop_sending(cat({c.before, kStop}), found);
    std::vector<StopSending> expected;
    if (c.before.front() == 0x05) expected.push_back({8, 0x100});
    expected.push_back(kStopFound);
    EXPECT_EQ(found, expected);
  }
}

TEST(QuicFrames, StopsAtWhatItCannotRead) {
  const struct {
    const char* name;
    Bytes payload;
    std::size_t found;  // STOP_SENDING frames found before the walk stops
  } cases[] = {
      {"empty payload", {}, 0},
      {"STREAM without length runs to the end", cat({{0x08, 0x00}, kStop}), 0},
      {"DATAGRAM without length runs to the end", cat({{0x30}, kStop}), 0},
      {"CONNECTION_CLOSE (transport), then more", cat({kStop, {0x1c, 0x0a, 0x08, 0x01, 'x'}, kStop}), 2},
      {"CONNECTION_CLOSE (application), then more", cat({kStop, {0x1d, 0x41, 0x00, 0x00}, kStop}), 2},
      {"unknown type 0x1f", cat({kStop, {0x1f}, kStop}), 1},
      {"two-byte frame type", cat({kStop, {0x40, 0x05}, kStop}), 1},
      {"truncated STOP_SENDING code", cat({kStop, {0x05, 0x04, 0x41}}), 1},
      {"truncated STOP_SENDING id", {0x05, 0xc0, 0x00}, 0},
      {"STREAM length past the end", cat({kStop, {0x0a, 0x00, 0x09, 0x00}}), 1},
      {"ACK with more ranges than bytes", cat({{0x02, 0x01, 0x00, 0x3f, 0x00, 0x00}, kStop}), 0},
      {"NEW_CONNECTION_ID id past the end", cat({{0x18, 0x01, 0x00, 0x14, 1, 2}, kStop}), 0},
      {"PATH_CHALLENGE short", {0x1a, 0x01, 0x02}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StopSending> found;
    find_stop_sending(c.payload, found);
    EXPECT_EQ(found.size(), c.found);
  }
}

TEST(QuicFrames, AppendsToWhatIsThere) {
  std::vector<StopSending> found{{0, 1}};
  find_stop_sending(cat({kStop, {0x00, 0x00}, kStop}), found);
  EXPECT_EQ(found, (std::vector<StopSending>{{0, 1}, kStopFound, kStopFound}));
}

}  // namespace
}  // namespace quicdial
