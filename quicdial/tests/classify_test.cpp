// Tests of classify_error: codes chosen from the display text, messages kept as given.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "classify.hpp"

namespace quicdial {
namespace {

struct Case {
  std::string name;
  std::string stage;
  std::string text;
  const char* code;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ClassifyError : public ::testing::TestWithParam<Case> {};

TEST_P(ClassifyError, PicksTheCodeAndKeepsTheText) {
  const auto& c = GetParam();
  const RequestError error = classify_error(c.stage, c.text);
  EXPECT_STREQ(error.code, c.code) << c.stage << ": " << c.text;
  EXPECT_EQ(error.message, c.stage + ": " + c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ClassifyError,
    ::testing::Values(
        // One text per row of the table, in its order.
        Case{"CertificateAtConnect", "connect", "invalid peer certificate: UnknownIssuer", codes::tls_verify},
        Case{"UnknownIssuerInCapitals", "connect", "UNKNOWNISSUER", codes::tls_verify},
        Case{"InvalidPeerAtH3", "h3", "Invalid Peer", codes::tls_verify},
        Case{"Alert", "connect", "received fatal alert: HandshakeFailure", codes::tls_handshake},
        Case{"Handshake", "connect", "the cryptographic handshake failed: error 40", codes::tls_handshake},
        Case{"Crypto", "h3", "Crypto error", codes::tls_handshake},
        Case{"TimedOutAtConnect", "connect", "timed out", codes::connect_timeout},
        Case{"TimedOutAtH3", "h3", "timed out", codes::idle_timeout},
        Case{"TimeoutAtConnect", "connect", "Idle TIMEOUT", codes::connect_timeout},
        Case{"TimeoutAtH3", "h3", "Idle TIMEOUT", codes::idle_timeout},
        Case{"Reset", "h3", "stream reset by peer", codes::reset},
        Case{"ResetInsideAWord", "h3", "PRESET", codes::reset},
        Case{"Stopped", "h3", "sending stopped by peer: error 0", codes::reset},
        Case{"Unreachable", "connect", "network unreachable", codes::connect_refused},
        Case{"Refused", "h3", "connection refused", codes::connect_refused},
        // First match wins across groups.
        Case{"HandshakeBeforeTimedOut", "connect", "handshake timed out", codes::tls_handshake},
        Case{"CertificateBeforeReset", "h3", "certificate reset", codes::tls_verify},
        Case{"AlertInsideAWord", "h3", "alerted", codes::tls_handshake},
        // No match: the stage decides.
        Case{"EmptyAtConnect", "connect", "", codes::quic_transport}, Case{"EmptyAtH3", "h3", "", codes::h3_protocol},
        Case{"HyphenatedTimedOutAtConnect", "connect", "timed-out", codes::quic_transport},
        Case{"HyphenatedTimedOutAtH3", "h3", "timed-out", codes::h3_protocol},
        Case{"TimeoutAtOtherStage", "other", "timeout", codes::idle_timeout},
        Case{"NoMatchAtOtherStage", "other", "nothing", codes::quic_transport},
        // Full Unicode lower-casing: the Kelvin sign is a k...
        Case{"KelvinSign", "connect", "UN\xE2\x84\xAANOWNISSUER", codes::tls_verify},
        Case{"KelvinSignAlone", "h3", "stream \xE2\x84\xAA", codes::h3_protocol},
        // ...and a capital I with dot above lower-cases to i plus a combining dot, which
        // breaks the word it stands in.
        Case{"DottedCapitalIBreaksCertificate", "connect",
             "CERT\xC4\xB0"
             "FICATE",
             codes::quic_transport},
        Case{"DottedCapitalIBreaksInvalidPeer", "connect", "\xC4\xB0NVALID PEER", codes::quic_transport},
        // Other non-ASCII letters stay in the way of a match.
        Case{"NonAsciiLetterBlocksMatch", "h3", "RE\xC3\x89SET", codes::h3_protocol},
        // Bytes that are not UTF-8 are harmless.
        Case{"InvalidUtf8AroundMatch", "h3",
             "\xFF\xFE"
             "RESET\xE2\x84",
             codes::reset},
        Case{"TruncatedUtf8", "h3", std::string("\xE2\x84\xAA\xC4", 4), codes::h3_protocol}),
    [](const auto& info) { return info.param.name; });

TEST(LowerForMatching, MapsAsciiKelvinAndDottedCapitalI) {
  EXPECT_EQ(lower_for_matching("AbZ \xE2\x84\xAA\xC4\xB0"),
            "abz k"
            "i\xCC\x87");
  EXPECT_EQ(lower_for_matching("\xC3\x89\xCE\xA3"), "\xC3\x89\xCE\xA3");
  EXPECT_EQ(lower_for_matching(std::string("\xE2\x84", 2)), std::string("\xE2\x84", 2));
}

}  // namespace
}  // namespace quicdial
