// Tests of the URI grammar (parse_uri, parse_authority, with_authority) and of the
// target checks that take host and port from a request's "url".
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "target.hpp"
#include "uri.hpp"

namespace quicdial {
namespace {

using Scheme = Uri::Scheme;

// ---- parse_uri ------------------------------------------------------------------------------

struct Parsed {
  std::string name;
  std::string text;
  Scheme scheme;
  std::string scheme_text;
  std::string authority;
  std::string path_and_query;
};

void PrintTo(const Parsed& c, std::ostream* os) { *os << c.name; }

class ParseUriAccepts : public ::testing::TestWithParam<Parsed> {};

TEST_P(ParseUriAccepts, SplitsIntoParts) {
  const auto& p = GetParam();
  auto uri = parse_uri(p.text);
  ASSERT_TRUE(uri.ok()) << p.text << " -> " << uri.error();
  EXPECT_EQ(uri->scheme, p.scheme) << p.text;
  EXPECT_EQ(uri->scheme_text, p.scheme_text) << p.text;
  EXPECT_EQ(uri->authority, p.authority) << p.text;
  EXPECT_EQ(uri->path_and_query, p.path_and_query) << p.text;
}

INSTANTIATE_TEST_SUITE_P(
    Uris, ParseUriAccepts,
    ::testing::Values(
        Parsed{"Https", "https://example.com", Scheme::https, "https", "example.com", ""},
        Parsed{"UpperCaseWithPortPathQueryFragment", "HTTPS://Example.COM:8443/a/b?c=d#frag", Scheme::https, "https",
               "Example.COM:8443", "/a/b?c=d"},
        Parsed{"MixedCaseScheme", "HtTpS://h/", Scheme::https, "https", "h", "/"},
        Parsed{"Http", "http://h/x", Scheme::http, "http", "h", "/x"},
        Parsed{"OtherScheme", "ftp://h/x", Scheme::other, "ftp", "h", "/x"},
        Parsed{"OtherSchemeKeepsCase", "Git+SSH://h", Scheme::other, "Git+SSH", "h", ""},
        Parsed{"QueryWithoutPath", "https://h?x=1", Scheme::https, "https", "h", "?x=1"},
        Parsed{"FragmentWithoutPath", "https://h#frag", Scheme::https, "https", "h", ""},
        Parsed{"Ipv6WithPort", "https://[2001:db8::1]:8443/", Scheme::https, "https", "[2001:db8::1]:8443", "/"},
        Parsed{"UserInfoWithPercent", "https://user:pa%20ss@h:1/", Scheme::https, "https", "user:pa%20ss@h:1", "/"},
        Parsed{"NonNumericPort", "https://h:abc", Scheme::https, "https", "h:abc", ""},
        Parsed{"PortBeyondU16", "https://h:70000", Scheme::https, "https", "h:70000", ""},
        Parsed{"EmptyHost", "https://:8443", Scheme::https, "https", ":8443", ""},
        // Paths admit JSON punctuation and UTF-8; queries admit backquote and "?".
        Parsed{"JsonInPath", "https://h/{\"a\":1}|x", Scheme::https, "https", "h", "/{\"a\":1}|x"},
        Parsed{"Utf8Path", "https://h/\xC3\xA9t\xC3\xA9", Scheme::https, "https", "h", "/\xC3\xA9t\xC3\xA9"},
        Parsed{"QueryPunctuation", "https://h/p?a=`{}|?/", Scheme::https, "https", "h", "/p?a=`{}|?/"},
        // Origin-form, asterisk-form and authority-form have no scheme.
        Parsed{"OriginSlash", "/", Scheme::none, "", "", "/"},
        Parsed{"OriginWithQueryAndFragment", "/x?y#z", Scheme::none, "", "", "/x?y"},
        Parsed{"Asterisk", "*", Scheme::none, "", "", "*"},
        Parsed{"AuthorityForm", "example.com:443", Scheme::none, "", "example.com:443", ""},
        Parsed{"SingleByteAuthority", "h", Scheme::none, "", "h", ""}),
    [](const auto& info) { return info.param.name; });

struct Refused {
  std::string text;
  std::string error;
};

struct NamedRefused {
  std::string name;
  std::string text;
  std::string error;
};

void PrintTo(const NamedRefused& c, std::ostream* os) { *os << c.name; }

class ParseUriRefuses : public ::testing::TestWithParam<NamedRefused> {};

TEST_P(ParseUriRefuses, WithTheParserText) {
  auto uri = parse_uri(GetParam().text);
  ASSERT_FALSE(uri.ok()) << GetParam().text;
  EXPECT_EQ(uri.error(), GetParam().error) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Uris, ParseUriRefuses,
    ::testing::Values(NamedRefused{"Empty", "", "empty string"},
                      NamedRefused{"SchemeWithoutAuthority", "https://", "invalid format"},
                      NamedRefused{"SchemeWithEmptyAuthorityAndPath", "https:///x", "invalid format"},
                      NamedRefused{"SchemeWithEmptyAuthorityAndQuery", "https://?q", "invalid format"},
                      NamedRefused{"AuthorityFormWithPath", "example.com/path", "invalid format"},
                      NamedRefused{"RelativePath", "relative/path", "invalid format"},
                      NamedRefused{"BlankInAuthority", "https://h h/", "invalid uri character"},
                      NamedRefused{"BlankInPath", "https://h/a b", "invalid uri character"},
                      NamedRefused{"ControlInPath", "https://h/a\x01", "invalid uri character"},
                      NamedRefused{"LessThanInPath", "https://h/<", "invalid uri character"},
                      NamedRefused{"QuoteInQuery", "https://h/?a\"b", "invalid uri character"},
                      NamedRefused{"InvalidUtf8InPath", "https://h/\xFF", "invalid uri character"},
                      NamedRefused{"NonAsciiInAuthority", "https://h\xC3\xA9/", "invalid uri character"},
                      NamedRefused{"SingleQuestionMark", "?", "invalid uri character"},
                      NamedRefused{"TwoPortColons", "https://h:1:2", "invalid authority"},
                      NamedRefused{"UnclosedBracket", "https://[::1", "invalid authority"},
                      NamedRefused{"UnopenedBracket", "https://::1]", "invalid authority"},
                      NamedRefused{"DoubleCloseBracket", "https://[::1]]", "invalid authority"},
                      NamedRefused{"NothingAfterAt", "https://h@", "invalid authority"},
                      NamedRefused{"PercentInHost", "https://h%20", "invalid authority"},
                      NamedRefused{"TooManyColons", "https://[1:2:3:4:5:6:7:8:9:0]", "invalid authority"},
                      NamedRefused{"SchemeTooLong", std::string(65, 's') + "://h", "scheme too long"}),
    [](const auto& info) { return info.param.name; });

TEST(ParseUri, LengthLimitIs65534Bytes) {
  const std::string base = "https://h/";
  EXPECT_TRUE(parse_uri(base + std::string(max_uri_length - base.size(), 'a')).ok());
  auto too_long = parse_uri(base + std::string(max_uri_length + 1 - base.size(), 'a'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), "uri too long");
}

TEST(ParseUri, SchemeOf64BytesIsAccepted) {
  auto uri = parse_uri(std::string(64, 's') + "://h");
  ASSERT_TRUE(uri.ok());
  EXPECT_EQ(uri->scheme_text, std::string(64, 's'));
}

TEST(Uri, RequestTargetAndReassembly) {
  EXPECT_EQ(parse_uri("https://h")->request_target(), "/");
  EXPECT_EQ(parse_uri("https://h?x=1")->request_target(), "/?x=1");
  EXPECT_EQ(parse_uri("https://h/a?b")->request_target(), "/a?b");
  EXPECT_EQ(parse_uri("HTTPS://H:1/a?b#c")->to_string(), "https://H:1/a?b");
  EXPECT_EQ(parse_uri("https://h")->to_string(), "https://h/");
  EXPECT_EQ(parse_uri("h:1")->to_string(), "h:1");
  EXPECT_EQ(parse_uri("/a?b")->to_string(), "/a?b");
}

// ---- parse_authority and with_authority --------------------------------------------------------

TEST(ParseAuthority, AcceptsWhatAUriAuthorityMayHold) {
  for (const char* text : {"h", "alt.example:8443", "[2001:db8::1]:443", "u:p@h", "u%41@h", "h:abc", "h:"}) {
    auto authority = parse_authority(text);
    ASSERT_TRUE(authority.ok()) << text << " -> " << authority.error();
    EXPECT_EQ(*authority, text);
  }
}

TEST(ParseAuthority, RefusesWithTheParserText) {
  const Refused cases[] = {
      {"", "empty string"},
      {"h/x", "invalid uri character"},
      {"h?x", "invalid uri character"},
      {"h#x", "invalid uri character"},
      {"h x", "invalid uri character"},
      {"/", "invalid uri character"},
      {"[::1", "invalid authority"},
      {"h:1:2", "invalid authority"},
      {"u@", "invalid authority"},
      {"h%41", "invalid authority"},
  };
  for (const auto& c : cases) {
    auto authority = parse_authority(c.text);
    ASSERT_FALSE(authority.ok()) << c.text;
    EXPECT_EQ(authority.error(), c.error) << c.text;
  }
}

TEST(WithAuthority, ReplacesOnlyTheAuthority) {
  auto uri = with_authority(*parse_uri("https://h:1/p?q"), "alt:8443");
  ASSERT_TRUE(uri.ok());
  EXPECT_EQ(uri->to_string(), "https://alt:8443/p?q");
  EXPECT_EQ(uri->scheme, Scheme::https);
  EXPECT_EQ(uri->path_and_query, "/p?q");

  EXPECT_EQ(with_authority(*parse_uri("h:1"), "alt")->to_string(), "alt");
  auto origin = with_authority(*parse_uri("/p"), "alt");
  ASSERT_FALSE(origin.ok());
  EXPECT_EQ(origin.error(), "scheme missing");
}

// ---- check_target ----------------------------------------------------------------------------

struct TargetCase {
  std::string name;
  std::string url;
  std::string host;
  std::uint16_t port;
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class CheckTargetAccepts : public ::testing::TestWithParam<TargetCase> {};

TEST_P(CheckTargetAccepts, TakesHostAndPortFromTheAuthority) {
  const auto& c = GetParam();
  auto target = check_target(c.url);
  ASSERT_TRUE(target.ok()) << c.url << " -> " << target.error().message;
  EXPECT_EQ(target->host, c.host) << c.url;
  EXPECT_EQ(target->port, c.port) << c.url;
  EXPECT_EQ(target->uri, *parse_uri(c.url));
}

INSTANTIATE_TEST_SUITE_P(
    Targets, CheckTargetAccepts,
    ::testing::Values(
        TargetCase{"Plain", "https://h/x", "h", 443},
        TargetCase{"UpperCaseSchemeAndHost", "HTTPS://Host.Example/", "Host.Example", 443},
        TargetCase{"Port", "https://h:8443", "h", 8443}, TargetCase{"PlusSignedPort", "https://h:+8443", "h", 8443},
        TargetCase{"EmptyPort", "https://h:", "h", 443}, TargetCase{"NonNumericPort", "https://h:abc", "h", 443},
        TargetCase{"PortBeyondU16", "https://h:70000", "h", 443}, TargetCase{"Port65536", "https://h:65536", "h", 443},
        TargetCase{"Port65535", "https://h:65535", "h", 65535}, TargetCase{"PortZero", "https://h:0", "h", 0},
        TargetCase{"LeadingZeros", "https://h:00000000000000000443", "h", 443},
        TargetCase{"TwoPlusSigns", "https://h:++1", "h", 443}, TargetCase{"NegativePort", "https://h:-1", "h", 443},
        TargetCase{"Ipv6", "https://[2001:db8::1]", "[2001:db8::1]", 443},
        TargetCase{"Ipv6WithPort", "https://[2001:db8::1]:8443/p", "[2001:db8::1]", 8443},
        TargetCase{"UserAndPassword", "https://user:secret@h.example/", "h.example", 443},
        TargetCase{"UserWithPort", "https://user@h:9", "h", 9},
        TargetCase{"PortLikePassword", "https://u:8443@h", "h", 443},
        TargetCase{"TwoAtSigns", "https://a@b@h:7", "h", 7}, TargetCase{"EmptyHost", "https://:8443", "", 8443}),
    [](const auto& info) { return info.param.name; });

TEST(CheckTarget, RefusesWithBadRequest) {
  const Refused cases[] = {
      {"", "URL: empty string"},
      {"https://", "URL: invalid format"},
      {"https://a b", "URL: invalid uri character"},
      {"https://" + std::string(max_uri_length, 'a'), "URL: uri too long"},
      {"http://h/", "HTTP/3 targets must be https://"},
      {"ftp://h/", "HTTP/3 targets must be https://"},
      {"h:443", "HTTP/3 targets must be https://"},
      {"/path", "HTTP/3 targets must be https://"},
      {"https:/h", "URL: invalid format"},
  };
  for (const auto& c : cases) {
    auto target = check_target(c.text);
    ASSERT_FALSE(target.ok()) << c.text;
    EXPECT_STREQ(target.error().code, codes::bad_request) << c.text;
    EXPECT_EQ(target.error().message, c.error) << c.text;
  }
}

}  // namespace
}  // namespace quicdial
