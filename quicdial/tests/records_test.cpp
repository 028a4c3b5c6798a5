// Tests of the JSON records: parse_request_head, serialize_error, write_hello, and the
// JsonWriter behind every payload quicdial writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>

#include "json_writer.hpp"
#include "records.hpp"

namespace quicdial {
namespace {

Result<RequestHead, std::string> parse(std::string_view text) {
  return parse_request_head(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

RequestHead parse_ok(std::string_view text) {
  auto head = parse(text);
  EXPECT_TRUE(head.ok()) << text << "\n-> " << (head.ok() ? "" : head.error());
  return head.ok() ? std::move(head).value() : RequestHead{};
}

constexpr std::string_view kMinimal = R"({"url":"https://h/","method":"GET","headers":[],"bodyBytes":0})";

RequestHead minimal_head() {
  RequestHead head;
  head.url = "https://h/";
  head.method = "GET";
  return head;
}

// ---- Accepted heads -------------------------------------------------------------------

TEST(ParseRequestHead, MinimalObjectTakesAbsentValues) { EXPECT_EQ(parse_ok(kMinimal), minimal_head()); }

TEST(ParseRequestHead, FullObjectAndArrayFormsAgree) {
  RequestHead want;
  want.url = "https://example.com:8443/p?q";
  want.method = "POST";
  want.authority = "alt.example";
  want.headers = {{"X-A", "1"}, {"x-a", "2"}};
  want.body_bytes = 18446744073709551615ULL;
  want.insecure = true;
  want.client_cert = ClientCert{"CERT", "KEY"};
  want.connect_address = "192.0.2.1";
  want.cipher_suites = std::vector<std::string>{"TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"};
  want.idle_timeout_ms = 4611686018427387904ULL;
  want.capture_network = true;

  EXPECT_EQ(parse_ok(R"({"url":"https://example.com:8443/p?q","method":"POST","authority":"alt.example",
    "headers":[["X-A","1"],["x-a","2"]],"bodyBytes":18446744073709551615,"insecure":true,
    "clientCert":{"certPem":"CERT","keyPem":"KEY"},"connectAddress":"192.0.2.1",
    "cipherSuites":["TLS_AES_128_GCM_SHA256","TLS_CHACHA20_POLY1305_SHA256"],
    "idleTimeoutMs":4611686018427387904,"captureNetwork":true})"),
            want);
  // Member order does not matter in the object form.
  EXPECT_EQ(parse_ok(R"({"captureNetwork":true,"idleTimeoutMs":4611686018427387904,
    "cipherSuites":["TLS_AES_128_GCM_SHA256","TLS_CHACHA20_POLY1305_SHA256"],
    "connectAddress":"192.0.2.1","clientCert":["CERT","KEY"],"insecure":true,
    "bodyBytes":18446744073709551615,"headers":[["X-A","1"],["x-a","2"]],
    "authority":"alt.example","method":"POST","url":"https://example.com:8443/p?q"})"),
            want);
  EXPECT_EQ(parse_ok(R"(["https://example.com:8443/p?q","POST","alt.example",[["X-A","1"],["x-a","2"]],
    18446744073709551615,true,["CERT","KEY"],"192.0.2.1",
    ["TLS_AES_128_GCM_SHA256","TLS_CHACHA20_POLY1305_SHA256"],4611686018427387904,true])"),
            want);
}

TEST(ParseRequestHead, NullGivesNoneForOptionalFields) {
  EXPECT_EQ(parse_ok(R"({"url":"https://h/","method":"GET","headers":[],"bodyBytes":0,"authority":null,
    "clientCert":null,"connectAddress":null,"cipherSuites":null,"idleTimeoutMs":null})"),
            minimal_head());
  EXPECT_EQ(parse_ok(R"(["https://h/","GET",null,[],0])"), minimal_head());
  EXPECT_EQ(parse_ok(R"(["https://h/","GET",null,[],0,false,null,null,null,null,false])"), minimal_head());
}

TEST(ParseRequestHead, EmptyListsStayPresent) {
  auto head = parse_ok(R"({"url":"u","method":"m","headers":[],"bodyBytes":1,"cipherSuites":[]})");
  ASSERT_TRUE(head.cipher_suites.has_value());
  EXPECT_TRUE(head.cipher_suites->empty());
}

TEST(ParseRequestHead, UnknownKeysAreSkippedWhateverTheyHold) {
  EXPECT_EQ(parse_ok(R"({"URL":"x","url":"https://h/","x":{"a":[1,-2.5e+3,{"b":[[]]},{}],"c":null},
    "x":true,"method":"GET","y":[],"headers":[],"z":"\u00e9\ud83d\ude00","bodyBytes":0,"clientCert":
    {"certPem":"c","other":[{"certPem":1}],"keyPem":"k"}})")
                .url,
            "https://h/");
  // A lone surrogate escape is well-formed JSON: skipped values and the keys inside them
  // may hold one, while the values the head keeps may not (see the refused cases).
  EXPECT_EQ(parse_ok(R"({"url":"https://h/","method":"GET","headers":[],"bodyBytes":0,"z":"\ud800",
    "w":["\udc00x",{"\udbff":"\ud800\ud800\udfff"}],"clientCert":{"certPem":"c","o":"\udc00","keyPem":"k"}})")
                .url,
            "https://h/");
}

TEST(ParseRequestHead, DeepNestingInASkippedValueIsReadWithoutRecursion) {
  constexpr std::size_t depth = 1'000'000;
  std::string text = R"({"deep":)";
  for (std::size_t i = 0; i < depth; ++i) text += i % 2 ? R"({"k":)" : "[";
  text += "0";
  for (std::size_t i = depth; i-- > 0;) text += i % 2 ? "}" : "]";
  text += R"(,"url":"u","method":"m","headers":[],"bodyBytes":0})";
  EXPECT_EQ(parse_ok(text).url, "u");

  // The same nesting left unclosed is an error, not a crash.
  text.resize(text.size() / 2);
  EXPECT_FALSE(parse(text).ok());
}

TEST(ParseRequestHead, StringsDecodeEscapesAndKeepUtf8) {
  auto head = parse_ok(
      R"({"url":"a\"b\\c\/d\b\f\n\r\t\u0000\u00e9\u20ac\ud83d\ude00","method":"é€😀","headers":[],"bodyBytes":0})");
  EXPECT_EQ(head.url,
            std::string("a\"b\\c/d\b\f\n\r\t") + std::string(1, '\0') + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(head.method, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // Keys are compared after their escapes are decoded.
  EXPECT_EQ(parse_ok(R"({"\u0075rl":"u","method":"m","headers":[],"bodyBytes":0})").url, "u");
}

TEST(ParseRequestHead, WhitespaceAroundTheValueIsAllowed) {
  EXPECT_EQ(parse_ok(std::string(" \t\r\n") + std::string(kMinimal) + "  \n"), minimal_head());
  EXPECT_EQ(parse_ok("{ \"url\" : \"https://h/\" ,\n\"method\":\"GET\",\"headers\" : [ ] , \"bodyBytes\" : 0 }"),
            minimal_head());
}

// ---- Refused heads: every error kind, with the text and where parsing stopped --------------

struct Refused {
  const char* name;
  std::string text;
  std::string error;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class ParseRequestHeadRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(ParseRequestHeadRefuses, WithItsErrorText) {
  auto head = parse(GetParam().text);
  ASSERT_FALSE(head.ok()) << GetParam().text;
  EXPECT_EQ(head.error(), GetParam().error) << GetParam().text;
}

// H: the minimal head's members, for building objects around one member under test.
#define H R"("url":"u","method":"m","headers":[],"bodyBytes":0)"

INSTANTIATE_TEST_SUITE_P(
    Heads, ParseRequestHeadRefuses,
    ::testing::Values(
        // Shape of the document.
        Refused{"Empty", "", "EOF while parsing a value at line 1 column 0"},
        Refused{"OnlyWhitespace", " \n ", "EOF while parsing a value at line 2 column 1"},
        Refused{"Null", "null", "invalid type: null, expected struct RequestHead at line 1 column 4"},
        Refused{"String", R"("x")", "invalid type: string \"x\", expected struct RequestHead at line 1 column 3"},
        Refused{"Number", "12", "invalid type: integer `12`, expected struct RequestHead at line 1 column 2"},
        Refused{"NotJson", "x", "expected value at line 1 column 1"},
        Refused{"TrailingCharacter", "{" H "} x", "trailing characters at line 1 column 53"},
        Refused{"SecondValue", "{" H "}{}", "trailing characters at line 1 column 52"},
        // Object form: missing, repeated and mistyped fields.
        Refused{"MissingUrl", "{}", "missing field `url` at line 1 column 2"},
        Refused{"UrlOnlyUnderOtherCase", R"({"URL":"u","method":"m","headers":[],"bodyBytes":0})",
                "missing field `url` at line 1 column 51"},
        Refused{"MissingMethodBeforeBodyBytes", R"({"url":"u","headers":[]})",
                "missing field `method` at line 1 column 24"},
        Refused{"MissingHeaders", R"({"url":"u","method":"m","bodyBytes":0})",
                "missing field `headers` at line 1 column 38"},
        Refused{"MissingBodyBytes", R"({"url":"u","method":"m","headers":[]})",
                "missing field `bodyBytes` at line 1 column 37"},
        Refused{"DuplicateUrl", R"({"url":"a","url":"b"})", "duplicate field `url` at line 1 column 16"},
        Refused{"DuplicateUrlAfterNull", R"({"url":null,"url":"b"})",
                "field `url`: invalid type: null, expected a string at line 1 column 11"},
        Refused{"DuplicateAuthorityAfterNull", R"({"authority":null,"authority":"b"})",
                "duplicate field `authority` at line 1 column 29"},
        Refused{"UrlNull", R"({"url":null})", "field `url`: invalid type: null, expected a string at line 1 column 11"},
        Refused{"MethodNumber", R"({"method":1})",
                "field `method`: invalid type: integer `1`, expected a string at line 1 column 11"},
        Refused{"AuthorityBool", R"({"authority":true})",
                "field `authority`: invalid type: boolean `true`, expected a string at line 1 column 17"},
        Refused{"InsecureNull", "{" H R"(,"insecure":null})",
                "field `insecure`: invalid type: null, expected a boolean at line 1 column 66"},
        Refused{"CaptureNetworkNull", "{" H R"(,"captureNetwork":null})",
                "field `captureNetwork`: invalid type: null, expected a boolean at line 1 column 72"},
        Refused{"InsecureString", R"({"insecure":"true"})",
                "field `insecure`: invalid type: string \"true\", expected a boolean at line 1 column 18"},
        Refused{"HeadersNull", R"({"headers":null})",
                "field `headers`: invalid type: null, expected a sequence at line 1 column 15"},
        Refused{"HeadersObject", R"({"headers":{}})",
                "field `headers`: invalid type: map, expected a sequence at line 1 column 11"},
        // Unsigned 64-bit numbers.
        Refused{"BodyBytesNegative", R"({"bodyBytes":-1})",
                "field `bodyBytes`: invalid value: integer `-1`, expected u64 at line 1 column 15"},
        Refused{"BodyBytesFraction", R"({"bodyBytes":1.0})",
                "field `bodyBytes`: invalid type: floating point `1.0`, expected u64 at line 1 column 16"},
        Refused{"BodyBytesExponent", R"({"bodyBytes":1e3})",
                "field `bodyBytes`: invalid type: floating point `1000.0`, expected u64 at line 1 column 16"},
        Refused{"BodyBytesBeyondU64", R"({"bodyBytes":18446744073709551616})",
                "field `bodyBytes`: invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 "
                "column 33"},
        Refused{"BodyBytesNull", R"({"bodyBytes":null})",
                "field `bodyBytes`: invalid type: null, expected u64 at line 1 column 17"},
        Refused{"BodyBytesString", R"({"bodyBytes":"5"})",
                "field `bodyBytes`: invalid type: string \"5\", expected u64 at line 1 column 16"},
        Refused{"IdleTimeoutNegative", R"({"idleTimeoutMs":-30000})",
                "field `idleTimeoutMs`: invalid value: integer `-30000`, expected u64 at line 1 column 23"},
        // Header pairs.
        Refused{"HeaderPairTooLong", R"({"headers":[["a","b","c"]]})", "trailing characters at line 1 column 22"},
        Refused{"HeaderPairTooShort", R"({"headers":[["a"]]})",
                "field `headers`: invalid length 1, expected a tuple of size 2 at line 1 column 17"},
        Refused{"HeaderPairEmpty", R"({"headers":[[]]})",
                "field `headers`: invalid length 0, expected a tuple of size 2 at line 1 column 14"},
        Refused{"HeaderNotAPair", R"({"headers":["a"]})",
                "field `headers`: invalid type: string \"a\", expected a tuple of size 2 at line 1 column 15"},
        Refused{"HeaderValueNotAString", R"({"headers":[["a",1]]})",
                "field `headers`: invalid type: integer `1`, expected a string at line 1 column 18"},
        // Cipher-suite list.
        Refused{"CipherSuitesString", R"({"cipherSuites":"TLS"})",
                "field `cipherSuites`: invalid type: string \"TLS\", expected a sequence at line 1 column 21"},
        Refused{"CipherSuiteNull", R"({"cipherSuites":[null]})",
                "field `cipherSuites`: invalid type: null, expected a string at line 1 column 21"},
        // Client certificate.
        Refused{"ClientCertMissingKey", "{" H R"(,"clientCert":{"certPem":"c"}})",
                "field `clientCert`: missing field `keyPem` at line 1 column 79"},
        Refused{"ClientCertKeyNotAString", "{" H R"(,"clientCert":{"keyPem":1}})",
                "field `clientCert`: invalid type: integer `1`, expected a string at line 1 column 75"},
        Refused{"ClientCertEmpty", "{" H R"(,"clientCert":{}})",
                "field `clientCert`: missing field `certPem` at line 1 column 66"},
        Refused{"ClientCertDuplicate", R"({"clientCert":{"keyPem":"k","keyPem":"k"}})",
                "field `clientCert`: duplicate field `keyPem` at line 1 column 36"},
        Refused{"ClientCertString", R"({"clientCert":"c"})",
                "field `clientCert`: invalid type: string \"c\", expected struct ClientCert at line 1 column 17"},
        Refused{"ClientCertArrayOfOne", R"({"clientCert":["c"]})",
                "field `clientCert`: invalid length 1, expected struct ClientCert with 2 elements at line 1 column 19"},
        Refused{"ClientCertArrayEmpty", R"({"clientCert":[]})",
                "field `clientCert`: invalid length 0, expected struct ClientCert with 2 elements at line 1 column 16"},
        Refused{"ClientCertArrayOfThree", R"({"clientCert":["c","k","x"]})", "trailing characters at line 1 column 24"},
        // Array form.
        Refused{"ArrayEmpty", "[]",
                "invalid length 0, expected struct RequestHead with 11 elements at line 1 column 2"},
        Refused{"ArrayOfTwo", R"(["u","GET"])",
                "invalid length 3, expected struct RequestHead with 11 elements at line 1 column 11"},
        Refused{"ArrayOfFour", R"(["u","GET",null,[]])",
                "invalid length 4, expected struct RequestHead with 11 elements at line 1 column 19"},
        Refused{"ArrayOfTwelve", R"(["u","m",null,[],0,false,null,null,null,null,false,1])",
                "trailing characters at line 1 column 52"},
        Refused{"ArrayTrailingComma", R"(["u","m",null,[],0,false,null,null,null,null,false,])",
                "trailing comma at line 1 column 52"},
        Refused{"ArrayAuthorityNumber", R"(["u","m",5,[],0])",
                "field `authority`: invalid type: integer `5`, expected a string at line 1 column 10"},
        // JSON syntax.
        Refused{"KeyNotString", "{1:2}", "key must be a string at line 1 column 2"},
        Refused{"MissingColon", R"({"url" "u"})", "expected `:` at line 1 column 8"},
        Refused{"MissingComma", R"({"url":"u" "method":"m"})", "expected `,` or `}` at line 1 column 12"},
        Refused{"ObjectTrailingComma", R"({"url":"u",})", "trailing comma at line 1 column 12"},
        Refused{"UnclosedObject", R"({"url":"u")", "EOF while parsing an object at line 1 column 10"},
        Refused{"UnclosedString", R"({"url":"u)", "EOF while parsing a string at line 1 column 9"},
        Refused{"MissingValue", R"({"url":})", "expected value at line 1 column 8"},
        Refused{"ListMissingComma", R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        Refused{"ListTrailingComma", R"({"x":[1,]})", "trailing comma at line 1 column 9"},
        Refused{"UnclosedList", R"({"x":[1)", "EOF while parsing a list at line 1 column 7"},
        Refused{"BadLiteral", R"({"x":nul})", "expected ident at line 1 column 9"},
        Refused{"BadLiteralInTypedField", R"({"insecure":tru})", "expected ident at line 1 column 16"},
        Refused{"LeadingZero", R"({"x":01})", "invalid number at line 1 column 7"},
        Refused{"BareMinus", R"({"x":-})", "invalid number at line 1 column 7"},
        Refused{"BareFraction", R"({"x":1.})", "invalid number at line 1 column 8"},
        Refused{"BareExponent", R"({"x":1e})", "invalid number at line 1 column 8"},
        Refused{"ControlCharacter", "{\"url\":\"a\x01\"}",
                "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
        Refused{"RawLineFeedInString", "{\"url\":\"a\nb\"}",
                "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        Refused{"InvalidEscape", R"({"url":"\q"})", "invalid escape at line 1 column 10"},
        Refused{"InvalidHexEscape", R"({"url":"\u12g4"})", "invalid escape at line 1 column 13"},
        Refused{"LoneLeadingSurrogate", R"({"url":"\ud800x"})", "unexpected end of hex escape at line 1 column 15"},
        Refused{"LeadingSurrogateThenNonTrailing", R"({"url":"\ud800\u0041"})",
                "lone leading surrogate in hex escape at line 1 column 20"},
        Refused{"LoneTrailingSurrogate", R"({"url":"\udc00"})",
                "lone trailing surrogate in hex escape at line 1 column 14"},
        Refused{"LoneSurrogateInKey", R"({"\ud800":1})", "unexpected end of hex escape at line 1 column 9"},
        Refused{"LoneSurrogateInHeader", R"({"headers":[["a","\udc00"]]})",
                "lone trailing surrogate in hex escape at line 1 column 24"},
        Refused{"InvalidUtf8", "{\"url\":\"\xFF\"}", "invalid unicode code point at line 1 column 9"},
        Refused{"OverlongUtf8", "{\"url\":\"\xC0\xAF\"}", "invalid unicode code point at line 1 column 9"},
        Refused{"EncodedSurrogateUtf8", "{\"url\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 10"},
        Refused{"InvalidUtf8InSkippedValue", "{\"x\":[\"\xE2\x82\"]}",
                "invalid unicode code point at line 1 column 10"},
        Refused{"InvalidUtf8InKey", "{\"\xF5\":1}", "invalid unicode code point at line 1 column 3"},
        Refused{"ErrorOnLaterLine", "{\n  \"url\": \"u\",\n  \"bodyBytes\": -1\n}",
                "field `bodyBytes`: invalid value: integer `-1`, expected u64 at line 3 column 17"}),
    [](const auto& info) { return std::string(info.param.name); });

#undef H

// ---- Written records ------------------------------------------------------------------------

TEST(SerializeError, WritesCodeThenMessageCompactly) {
  EXPECT_EQ(serialize_error(RequestError{codes::internal, "writer closed"}),
            R"({"code":"internal","message":"writer closed"})");
  EXPECT_EQ(serialize_error(RequestError{codes::bad_request, std::string("a\"b\nc\x01"
                                                                         "d")}),
            R"({"code":"bad-request","message":"a\"b\nc\u0001d"})");
}

TEST(WriteHello, IsTheFixed31Bytes) {
  const std::string hello = write_hello(Hello{});
  EXPECT_EQ(hello, R"({"protocol":3,"helper":"0.1.0"})");
  EXPECT_EQ(hello.size(), 31u);
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"\x0b\x1f", R"("\u000b\u001f")"},
      {"/ \x7f", "\"/ \x7f\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"", R"("")"},
      {"clean then \"quoted\"", R"("clean then \"quoted\"")"},  // an escape after a clean run
      {"ends with a newline\n", R"("ends with a newline\n")"},
  };
  for (const auto& c : cases) {
    std::string out;
    JsonWriter(out).string(c.in);
    EXPECT_EQ(out, c.out);
    std::string pair;
    JsonWriter(pair).string_pair(c.in, c.in);
    EXPECT_EQ(pair, "[" + c.out + "," + c.out + "]");
  }
}

// Strings are scanned eight bytes at a time up to the first byte that needs a look of its
// own: each such byte at every position of the first three words, written and read back
// through a request head, must come out as a byte-by-byte escaper and reader see it.
TEST(JsonWriter, StringsRoundTripWithASpecialByteAtEveryPosition) {
  const auto escaped_by_hand = [](std::string_view text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        char u[8];
        std::snprintf(u, sizeof u, "\\u%04x", c);
        out += c == '\n' ? std::string("\\n") : std::string(u);
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  };
  // "\xC3\xA9" is a two-byte sequence that the reader checks; 0x7f and "/" pass as they are.
  const std::string specials[] = {"\"", "\\", std::string(1, '\0'), "\x01", "\n", "\x1f", "\x7f", "/", "\xC3\xA9"};
  for (const auto& special : specials) {
    for (std::size_t at = 0; at <= 24; ++at) {
      std::string text = "abcdefghijklmnopqrstuvwx";
      text.insert(at, special);
      std::string written;
      JsonWriter(written).string(text);
      EXPECT_EQ(written, escaped_by_hand(text)) << "at " << at;
      const std::string head = R"({"url":)" + written + R"(,"method":"GET","headers":[],"bodyBytes":0})";
      EXPECT_EQ(parse_ok(head).url, text) << "at " << at;
    }
  }
}

TEST(JsonWriter, DoublesAreShortestWithFractionOrExponent) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {12.0, "12.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {12.345, "12.345"},
      {1e21, "1e21"},
      {1.5e-7, "1.5e-7"},
      {1e300, "1e300"},
      {1234567.0, "1234567.0"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    JsonWriter(out).float64(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    if (std::isfinite(c.in)) {
      EXPECT_EQ(std::stod(out), c.in) << out;
    }
  }
}

TEST(JsonWriter, PlacesCommasInNestedContainers) {
  std::string out;
  JsonWriter w(out);
  w.begin_object().key("status").uint64(200).key("headers").begin_array();
  w.begin_array().string("a").string("1").end_array();
  w.string_pair("b", "2");
  w.end_array().key("socket").begin_object().key("localPort").uint64(65535).end_object();
  w.key("timings").begin_object().key("dnsMs").float64(1.5).key("handshakeMs").float64(12).end_object();
  w.key("empty").begin_array().end_array().key("none").begin_object().end_object();
  w.key("flags").begin_array().boolean(true).boolean(false).null().uint64(18446744073709551615ULL).end_array();
  w.end_object();
  EXPECT_EQ(out, R"({"status":200,"headers":[["a","1"],["b","2"]],"socket":{"localPort":65535},)"
                 R"("timings":{"dnsMs":1.5,"handshakeMs":12.0},"empty":[],"none":{},)"
                 R"("flags":[true,false,null,18446744073709551615]})");
}

TEST(JsonWriter, AppendsToWhatTheStringHolds) {
  std::string out = "x";
  JsonWriter(out).begin_array().end_array();
  EXPECT_EQ(out, "x[]");
}

}  // namespace
}  // namespace quicdial
