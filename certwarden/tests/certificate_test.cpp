#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "certificate.hpp"
#include "support/test_certificates.hpp"

namespace certwarden {
namespace {

using test::TestCertificate;

const std::string kBegin = "-----BEGIN CERTIFICATE-----";
const std::string kEnd = "-----END CERTIFICATE-----";

// pemWith: the proxy CA's PEM with `separator` in place of every line end, `between` inserted
// after the first body line, and `lineSuffix` appended to the second body line.
std::string pemWith(const std::string& separator, const std::string& between = "", const std::string& lineSuffix = "",
                    bool markers = true) {
  const std::vector<std::string> lines = test::proxyCa().bodyLines();
  std::string pem = markers ? kBegin + separator : "";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    pem += lines[i] + (i == 1 ? lineSuffix : "") + separator;
    if (i == 0) {
      pem += between;
    }
  }
  return markers ? pem + kEnd + separator : pem;
}

struct ParseCase {
  const char* name;
  std::string pem;
  bool parses;
};

class ParseCertificateTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCertificateTest, YieldsTheCertificateOrNone) {
  std::optional<Certificate> certificate = parseCertificate(GetParam().pem);
  ASSERT_EQ(certificate.has_value(), GetParam().parses);
  if (certificate) {
    EXPECT_EQ(certificate->der, test::proxyCa().der);
  }
}

std::vector<ParseCase> parseCases() {
  const std::string body = test::proxyCa().base64Body();
  // The length of a certificate varies with its signature; one whose Base64 ends in padding
  // shows that the padding is required.
  TestCertificate padded = test::proxyCa();
  while (!padded.base64Body().ends_with('=')) {
    padded = test::makeCertificate("Tarvel Proxy CA");
  }
  std::string unpadded = padded.base64Body();
  while (unpadded.back() == '=') {
    unpadded.pop_back();
  }
  return {
      {"LineFeeds", test::proxyCa().pem, true},
      {"CarriageReturnLineFeeds", pemWith("\r\n"), true},
      {"CarriageReturnsAlone", pemWith("\r"), true},
      {"VerticalTabsAndFormFeeds", pemWith("\v\f"), true},
      {"NextLine", pemWith("\u0085"), true},
      {"LineSeparator", pemWith("\u2028"), true},
      {"ParagraphSeparator", pemWith("\u2029"), true},
      {"BlankLinesBetweenBodyLines", pemWith("\n", "\n\n"), true},
      {"BlanksAndTabsAloneBetweenBodyLines", pemWith("\n", "  \n\t\t\n \t \n"), true},
      {"UnicodeSpacesAloneBetweenBodyLines", pemWith("\n", "\u00a0\u3000\u2009\n\u202f\n"), true},
      {"NoMarkerLines", pemWith("\n", "", "", false), true},
      {"OneBase64LineWithoutMarkers", body, true},
      {"OtherMarkerLabelsAreNeverRead", "-----BEGIN SOMETHING ELSE\n" + body + "\n-----\n", true},
      {"TrailingBlankInABodyLine", pemWith("\n", "", " "), false},
      {"TrailingTabInABodyLine", pemWith("\n", "", "\t"), false},
      {"TrailingNoBreakSpaceInABodyLine", pemWith("\n", "", "\u00a0"), false},
      {"CharacterOutsideTheAlphabet", pemWith("\n", "", "*"), false},
      {"MarkerWithLeadingBlank", " " + kBegin + "\n" + body + "\n", false},
      {"MissingPadding", unpadded, false},
      {"PaddingInTheMiddle", body.substr(0, 4) + "A===" + body.substr(4), false},
      {"Base64ThatIsNotDer", kBegin + "\nSGVsbG8sIHdvcmxkIQ==\n" + kEnd + "\n", false},
      {"MarkersOnly", kBegin + "\n" + kEnd + "\n", false},
      {"LineFeedOnly", "\n", false},
      {"Empty", "", false},
  };
}

INSTANTIATE_TEST_SUITE_P(Pem, ParseCertificateTest, ::testing::ValuesIn(parseCases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct SubjectCase {
  const char* name;
  std::string commonName;
  bool isProxyCa;
};

class ParseProxyCaTest : public ::testing::TestWithParam<SubjectCase> {};

TEST_P(ParseProxyCaTest, AcceptsOnlyTheExactSubjectSummary) {
  const TestCertificate certificate = test::makeCertificate(GetParam().commonName);
  ASSERT_TRUE(parseCertificate(certificate.pem).has_value());
  EXPECT_EQ(parseProxyCaCertificate(certificate.pem).has_value(), GetParam().isProxyCa);
}

INSTANTIATE_TEST_SUITE_P(Subjects, ParseProxyCaTest,
                         ::testing::Values(SubjectCase{"Exact", "Tarvel Proxy CA", true},
                                           SubjectCase{"LowerCase", "tarvel proxy ca", false},
                                           SubjectCase{"UpperCase", "TARVEL PROXY CA", false},
                                           SubjectCase{"OneCharacterMore", "Tarvel Proxy CA ", false},
                                           SubjectCase{"OneCharacterLess", "Tarvel Proxy C", false},
                                           SubjectCase{"OtherName", "Tarvel Proxy CB", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParseProxyCa, RejectsTextThatIsNoCertificate) {
  EXPECT_FALSE(parseProxyCaCertificate("Tarvel Proxy CA").has_value());
}

}  // namespace
}  // namespace certwarden
