#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "client.hpp"
#include "platform/ipc_dictionary.hpp"
#include "platform/ipc_wire.hpp"

namespace certwarden::platform::ipc {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put(Bytes& out, std::uint64_t value, int size) {
  for (int shift = (size - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

void putText(Bytes& out, std::string_view text) {
  put(out, text.size(), 4);
  out.insert(out.end(), text.begin(), text.end());
}

// header: flags, id, inReplyTo and entry count of a body.
Bytes header(std::uint8_t flags, std::uint64_t id, std::uint64_t inReplyTo, std::uint32_t count) {
  Bytes out{flags};
  put(out, id, 8);
  put(out, inReplyTo, 8);
  put(out, count, 4);
  return out;
}

Bytes stringEntry(std::string_view key, std::string_view value) {
  Bytes out;
  putText(out, key);
  out.push_back(1);
  putText(out, value);
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes bodyOf(const Bytes& frame) { return Bytes(frame.begin() + kLengthBytes, frame.end()); }

TEST(IpcWire, RoundTripsEveryValueType) {
  const WireMessage message{7, 0, true,
                            Entries{{"verb", std::string("delete")},
                                    {"pem", std::string("-----BEGIN\n\u2028")},
                                    {"ok", true},
                                    {"no", false},
                                    {"code", std::int64_t{-1}},
                                    {"max", std::numeric_limits<std::int64_t>::max()},
                                    {"", std::string()}}};
  const Bytes frame = encodeFrame(message);
  EXPECT_EQ(decodeLength(std::span<const std::uint8_t, kLengthBytes>(frame.data(), kLengthBytes)),
            frame.size() - kLengthBytes);
  EXPECT_EQ(decodeBody(bodyOf(frame)), message);

  const WireMessage reply{8, 7, false, Entries{}};
  EXPECT_EQ(decodeBody(bodyOf(encodeFrame(reply))), reply);
}

struct MalformedCase {
  const char* name;
  Bytes body;
};

class IpcWireMalformedTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(IpcWireMalformedTest, IsRejected) { EXPECT_FALSE(decodeBody(GetParam().body).has_value()); }

std::vector<MalformedCase> malformedCases() {
  const Bytes good = header(1, 1, 0, 1) + stringEntry("verb", "status");
  Bytes keyWithNul = header(0, 1, 0, 1) + stringEntry(std::string_view("ve\0rb", 5), "status");
  Bytes valueWithNul = header(0, 1, 0, 1) + stringEntry("verb", std::string_view("sta\0tus", 7));
  Bytes boolTwo = header(0, 1, 0, 1);
  putText(boolTwo, "ok");
  boolTwo.push_back(2);
  boolTwo.push_back(2);
  Bytes unknownType = header(0, 1, 0, 1);
  putText(unknownType, "ok");
  unknownType.push_back(9);
  Bytes shortInt = header(0, 1, 0, 1);
  putText(shortInt, "code");
  shortInt.push_back(3);
  put(shortInt, 1, 4);
  Bytes longString = header(0, 1, 0, 1);
  putText(longString, "pem");
  longString.push_back(1);
  put(longString, 0xffffffff, 4);
  return {
      {"Empty", {}},
      {"TruncatedHeader", Bytes(good.begin(), good.begin() + 10)},
      {"TruncatedEntry", Bytes(good.begin(), good.end() - 1)},
      {"TrailingByte", good + Bytes{0}},
      {"UnknownFlag", header(2, 1, 0, 0)},
      {"IdZero", header(0, 0, 0, 0)},
      {"ReplyThatWaitsForAReply", header(1, 2, 1, 0)},
      {"DuplicateKey", header(0, 1, 0, 2) + stringEntry("verb", "a") + stringEntry("verb", "b")},
      {"MoreEntriesAnnouncedThanPresent", header(0, 1, 0, 0xffffffff) + stringEntry("verb", "status")},
      {"KeyWithNul", keyWithNul},
      {"StringWithNul", valueWithNul},
      {"BoolNeitherZeroNorOne", boolTwo},
      {"UnknownType", unknownType},
      {"ShortInt64", shortInt},
      {"StringLongerThanTheBody", longString},
      {"LargerThanTheCeiling", header(0, 1, 0, 0) + Bytes(kMaxBodyBytes, 0)},
  };
}

INSTANTIATE_TEST_SUITE_P(Bodies, IpcWireMalformedTest, ::testing::ValuesIn(malformedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The ceiling sits just above the largest request the client builds: a "delete" with a PEM of
// the client's limit goes through, and a receiver buffers little more than that.
TEST(IpcWire, TheCeilingIsJustAboveTheLargestClientRequest) {
  const WireMessage largest{
      std::numeric_limits<std::uint64_t>::max(), 0, true,
      Entries{
          {"verb", std::string("delete")}, {"pem", std::string(kMaxPemBytes, 'A')}, {"sha1", std::string(40, 'F')}}};
  const Bytes frame = encodeFrame(largest);
  const std::span<const std::uint8_t> body(frame.data() + kLengthBytes, frame.size() - kLengthBytes);
  EXPECT_LE(body.size(), kMaxBodyBytes);
  EXPECT_GE(body.size() + kMaxRequestOverhead, kMaxBodyBytes);
  EXPECT_EQ(decodeBody(body), largest);
}

TEST(IpcDictionary, StringsAreCutAtNulAndGettersFallBackByType) {
  Dictionary dictionary;
  dictionary.setString("pem", std::string_view("abc\0def", 7));
  dictionary.setInt64("verb", 3);
  dictionary.setBool("ok", true);
  EXPECT_EQ(dictionary.getString("pem"), "abc");
  EXPECT_FALSE(dictionary.getString("verb").has_value());
  EXPECT_FALSE(dictionary.getString("missing").has_value());
  EXPECT_FALSE(dictionary.getBool("verb"));
  EXPECT_TRUE(dictionary.getBool("ok"));
  EXPECT_EQ(dictionary.getInt64("ok"), 0);
  EXPECT_EQ(dictionary.getInt64("verb"), 3);
}

TEST(IpcDictionary, NoReplyForAMessageThatExpectsNone) { EXPECT_FALSE(createReply(Dictionary{}).has_value()); }

}  // namespace
}  // namespace certwarden::platform::ipc
