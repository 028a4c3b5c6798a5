// relay_test.cpp: the JSON of the response head and the trailers: the header map's order
// of the received fields, and its cost for a section with very many names.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "relay.hpp"

namespace quicdial {
namespace {

TEST(RelayJson, FieldsGoOutInTheHeaderMapsOrder) {
  struct Case {
    const char* name;
    HeaderFields received;
    std::string trailers;  // trailers_json of `received`
  };
  for (const auto& c : std::vector<Case>{
           {"none", {}, "[]"},
           {"one", {{"a", "1"}}, R"([["a","1"]])"},
           {"values of one name together, names by first appearance",
            {{"b", "1"}, {"a", "2"}, {"b", "3"}, {"c", "4"}, {"a", "5"}, {"b", "6"}},
            R"([["b","1"],["b","3"],["b","6"],["a","2"],["a","5"],["c","4"]])"},
           {"value bytes as ISO-8859-1", {{"x", "caf\xE9"}, {"y", "\t"}}, "[[\"x\",\"caf\xC3\xA9\"],[\"y\",\"\\t\"]]"},
           {"the usual head: distinct names, plain values",
            {{"server", "nghttp3/ngtcp2 server"}, {"content-type", "application/octet-stream"}, {"x", ""}},
            R"([["server","nghttp3/ngtcp2 server"],["content-type","application/octet-stream"],["x",""]])"},
           {"a repeated name next to itself",
            {{"a", "1"}, {"a", "2"}, {"b", "3"}},
            R"([["a","1"],["a","2"],["b","3"]])"},
           {"escapes after eight plain bytes",
            {{"x-quote", "12345678\"9"}, {"x-backslash-name\\", "v"}, {"x-del", "\x7f/"}},
            R"([["x-quote","12345678\"9"],["x-backslash-name\\","v"],["x-del",")"
            "\x7f"
            R"(/"]])"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trailers_json(c.received), c.trailers);
    EXPECT_EQ(response_head_json(204, c.received, std::nullopt), R"({"status":204,"headers":)" + c.trailers + "}");
  }
  // Heads of a few fields are ordered one way and long ones another: the same order at
  // the boundary and on either side of it.
  for (const int n : {31, 32, 33, 40}) {
    SCOPED_TRACE(n);
    HeaderFields received;
    for (int i = 0; i < n; ++i) received.emplace_back(std::string(1, "cab"[i % 3]), std::to_string(i));
    std::string expected = "[";
    for (const int first : {0, 1, 2}) {
      for (int i = first; i < n; i += 3) {
        expected +=
            (expected.size() > 1 ? ",[\"" : "[\"") + std::string(1, "cab"[first]) + "\",\"" + std::to_string(i) + "\"]";
      }
    }
    EXPECT_EQ(trailers_json(received), expected + "]");
    EXPECT_EQ(response_head_json(200, received, std::nullopt), R"({"status":200,"headers":)" + expected + "]}");
  }
  // Distinct names up to where the head is written in one pass and beyond, and a status
  // of other than three digits: the same text either way.
  for (const std::size_t n : {31u, 32u, 33u}) {
    SCOPED_TRACE(n);
    HeaderFields received;
    std::string expected = "[";
    for (std::size_t i = 0; i < n; ++i) {
      received.emplace_back("n" + std::to_string(i), "v");
      expected += (i ? "," : "") + std::string("[\"n") + std::to_string(i) + "\",\"v\"]";
    }
    EXPECT_EQ(response_head_json(404, received, std::nullopt), R"({"status":404,"headers":)" + expected + "]}");
  }
  EXPECT_EQ(response_head_json(0, {{"a", "1"}}, std::nullopt), R"({"status":0,"headers":[["a","1"]]})");
}

TEST(RelayJson, ManyDistinctNamesCostNoMoreThanSorting) {
  // 30,000 names, each sent twice, the second round in reverse: sorting takes a few
  // million name comparisons, a cost that grows with the square of the names some 10^9.
  constexpr int names = 30'000;
  HeaderFields received;
  std::string expected = "[";
  for (int i = 0; i < names; ++i) received.emplace_back("x-" + std::to_string(i), "a");
  for (int i = names - 1; i >= 0; --i) received.emplace_back("x-" + std::to_string(i), "b");
  for (int i = 0; i < names; ++i) {
    const std::string name = "x-" + std::to_string(i);
    expected += (i ? ",[\"" : "[\"") + name + "\",\"a\"],[\"" + name + "\",\"b\"]";
  }
  expected += "]";

  const std::clock_t start = std::clock();
  const std::string json = trailers_json(received);
  const double cpu_seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  EXPECT_TRUE(json == expected) << "the fields are out of order";
  EXPECT_LT(cpu_seconds, 1.0);
}

}  // namespace
}  // namespace quicdial
