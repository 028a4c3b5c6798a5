// Tests of build_request: the HTTP request head made from a RequestHead and its URL.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "build.hpp"
#include "target.hpp"

namespace quicdial {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// BuildRequest: a GET to https://example.com/a?b with no headers; each test changes
// what it is about and builds with the URL parsed the way run_request parses it.
class BuildRequest : public ::testing::Test {
 protected:
  BuildRequest() {
    head.url = "https://example.com/a?b";
    head.method = "GET";
  }

  Result<HttpRequest, RequestError> build() {
    auto target = check_target(head.url);
    EXPECT_TRUE(target.ok()) << head.url;
    return build_request(head, target->uri);
  }

  // build_error: the message of a build that must fail; its code is always bad-request.
  std::string build_error() {
    auto request = build();
    EXPECT_FALSE(request.ok());
    if (request.ok()) return "";
    EXPECT_STREQ(request.error().code, codes::bad_request);
    return request.error().message;
  }

  RequestHead head;
};

TEST_F(BuildRequest, TakesMethodSchemeAuthorityAndPathFromTheHead) {
  auto request = build();
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(*request, (HttpRequest{"GET", "https", "example.com", "/a?b", {}}));
}

TEST_F(BuildRequest, EmptyPathIsSlash) {
  head.url = "HTTPS://Example.com:8443";
  auto request = build();
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request->scheme, "https");
  EXPECT_EQ(request->authority, "Example.com:8443");
  EXPECT_EQ(request->path_and_query, "/");

  head.url = "https://h?x=1#f";
  EXPECT_EQ(build()->path_and_query, "/?x=1");
}

TEST_F(BuildRequest, MethodsAreSentAsWritten) {
  for (const char* method :
       {"GET", "PUT", "OPTIONS", "get", "Put", "oPtIoNs", "PATCH", "M-SEARCH", "X!#$%&'*+.^_`|~1"}) {
    head.method = method;
    auto request = build();
    ASSERT_TRUE(request.ok()) << method;
    EXPECT_EQ(request->method, method);
  }
}

TEST_F(BuildRequest, RefusesMethodsThatAreNotTokens) {
  for (const char* method : {"", " GET", "GET ", "G/T", "GET\n", "G\xC3\x89T", "(GET)"}) {
    head.method = method;
    EXPECT_EQ(build_error(), "request build: invalid HTTP method") << method;
  }
}

TEST_F(BuildRequest, GroupsHeaderValuesByLowerCaseNameInFirstAppearanceOrder) {
  head.headers = {{"X-A", "1"}, {"Accept", "*/*"}, {"x-a", "2"}, {"ACCEPT", "text/html"}, {"x-A", "3"}};
  auto request = build();
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request->headers,
            (Pairs{{"x-a", "1"}, {"x-a", "2"}, {"x-a", "3"}, {"accept", "*/*"}, {"accept", "text/html"}}));
}

TEST_F(BuildRequest, KeepsHeaderValuesByteForByte) {
  head.headers = {{"a", "  padded\t"}, {"b", "caf\xC3\xA9"}, {"c", ""}, {"d", "\x80\xFF"}};
  auto request = build();
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request->headers, head.headers);
}

TEST_F(BuildRequest, RefusesInvalidHeaderNamesAndValues) {
  struct Case {
    std::string name, value, error;
  };
  const Case cases[] = {
      {"", "v", "request build: invalid HTTP header name"},
      {"a b", "v", "request build: invalid HTTP header name"},
      {"a:b", "v", "request build: invalid HTTP header name"},
      {":path", "v", "request build: invalid HTTP header name"},
      {"caf\xC3\xA9", "v", "request build: invalid HTTP header name"},
      {std::string(65536, 'a'), "v", "request build: invalid HTTP header name"},
      {"a", "line\nfeed", "request build: failed to parse header value"},
      {"a", "cr\r", "request build: failed to parse header value"},
      {"a", std::string("nul\0", 4), "request build: failed to parse header value"},
      {"a", "del\x7f", "request build: failed to parse header value"},
  };
  for (const auto& c : cases) {
    head.headers = {{"ok", "1"}, {c.name, c.value}};
    EXPECT_EQ(build_error(), c.error) << c.name.substr(0, 20) << ": " << c.value;
  }
  head.headers = {{std::string(65535, 'a'), "v"}};
  EXPECT_TRUE(build().ok());
}

TEST_F(BuildRequest, ReplacesOnlyTheAuthority) {
  head.authority = "alt.example:8443";
  auto request = build();
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request->authority, "alt.example:8443");
  EXPECT_EQ(request->scheme, "https");
  EXPECT_EQ(request->path_and_query, "/a?b");
}

TEST_F(BuildRequest, RefusesAnAuthorityWithTheParserText) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "authority: empty string"},
      {"h/x", "authority: invalid uri character"},
      {"h x", "authority: invalid uri character"},
      {"[::1", "authority: invalid authority"},
      {"h:1:2", "authority: invalid authority"},
  };
  for (const auto& [authority, error] : cases) {
    head.authority = authority;
    EXPECT_EQ(build_error(), error) << authority;
  }
}

TEST_F(BuildRequest, ReportsFailuresInPrecedenceOrder) {
  // An invalid authority wins over everything else.
  head.authority = "";
  head.method = "";
  head.headers = {{"", ""}};
  EXPECT_EQ(build_error(), "authority: empty string");
  // Then the method, before any header.
  head.authority.reset();
  EXPECT_EQ(build_error(), "request build: invalid HTTP method");
  // Then the first invalid pair, whether its name or its value is wrong.
  head.method = "GET";
  head.headers = {{"a", "\n"}, {"", "v"}};
  EXPECT_EQ(build_error(), "request build: failed to parse header value");
  head.headers = {{"", "v"}, {"a", "\n"}};
  EXPECT_EQ(build_error(), "request build: invalid HTTP header name");
}

TEST_F(BuildRequest, HeaderMapHoldsAtMost32768Names) {
  for (std::size_t i = 0; i < max_header_names; ++i) head.headers.emplace_back("h" + std::to_string(i), "v");
  // Further values of a name already present still fit.
  for (int i = 0; i < 100; ++i) head.headers.emplace_back("h0", "w");
  auto request = build();
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request->headers.size(), max_header_names + 100);
  EXPECT_EQ(request->headers[100], (std::pair<std::string, std::string>{"h0", "w"}));

  head.headers.emplace_back("one-more", "v");
  EXPECT_EQ(build_error(), "request build: max size reached");
}

}  // namespace
}  // namespace quicdial
