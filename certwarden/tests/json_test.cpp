#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "json.hpp"

namespace certwarden {
namespace {

struct LineCase {
  const char* name;
  JsonObject object;
  std::string line;
};

class JsonLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(JsonLineTest, WritesCompactSortedJson) { EXPECT_EQ(jsonLine(GetParam().object), GetParam().line); }

INSTANTIATE_TEST_SUITE_P(
    Objects, JsonLineTest,
    ::testing::Values(
        LineCase{"Empty", {}, "{}\n"},
        LineCase{"KeysSorted",
                 {{"status", std::string("enabled")}, {"ok", true}, {"bundle", std::string("b")}},
                 "{\"bundle\":\"b\",\"ok\":true,\"status\":\"enabled\"}\n"},
        LineCase{
            "SolidusEscaped", {{"bundle", std::string("/opt/Tarvel.app")}}, "{\"bundle\":\"\\/opt\\/Tarvel.app\"}\n"},
        LineCase{"QuoteAndBackslash", {{"error", std::string("a\"b\\c")}}, "{\"error\":\"a\\\"b\\\\c\"}\n"},
        LineCase{"ShortControlEscapes", {{"stderr", std::string("\b\f\n\r\t")}}, "{\"stderr\":\"\\b\\f\\n\\r\\t\"}\n"},
        LineCase{"OtherControlCharacters",
                 {{"stderr", std::string("\x01\x1f\x7f", 3)}},
                 "{\"stderr\":\"\\u0001\\u001f\x7f\"}\n"},
        LineCase{"NulCharacter", {{"stderr", std::string("a\0b", 3)}}, "{\"stderr\":\"a\\u0000b\"}\n"},
        LineCase{"NonAsciiAsUtf8",
                 {{"message", std::string("caf\u00e9 \u2713 \u2028")}},
                 "{\"message\":\"caf\u00e9 \u2713 \u2028\"}\n"},
        LineCase{"Integers",
                 {{"code", std::int64_t{-1}},
                  {"status", std::numeric_limits<std::int64_t>::min()},
                  {"version", std::int64_t{1}}},
                 "{\"code\":-1,\"status\":-9223372036854775808,\"version\":1}\n"},
        LineCase{"False",
                 {{"available", false}, {"reason", std::string("Connection invalid")}},
                 "{\"available\":false,\"reason\":\"Connection invalid\"}\n"},
        LineCase{"TextThatIsNotUtf8GivesTheFallback",
                 {{"ok", false}, {"error", std::string("\xff\xfe")}},
                 "{\"ok\":false,\"error\":\"json encoding failed\"}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrintJson, WritesExactlyOneLine) {
  ::testing::internal::CaptureStdout();
  printJson({{"ok", true}});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "{\"ok\":true}\n");
}

}  // namespace
}  // namespace certwarden
