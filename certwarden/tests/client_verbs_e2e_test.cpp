// The client's verb dispatch, its input rules and its answers when no daemon is reachable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/e2e_fixture.hpp"
#include "support/test_certificates.hpp"

namespace certwarden::test {
namespace {

class ClientVerbs : public E2eTest {};

TEST_F(ClientVerbs, UnknownVerbsAreNamedInTheError) {
  for (const std::string verb : {"bogus", "", "Status", "status ", "STATUS", "-h"}) {
    SCOPED_TRACE("verb '" + verb + "'");
    EXPECT_EQ(client(CERTWARDEN_UNSIGNED_BIN, {verb, "status"}),
              "{\"error\":\"unknown verb " + verb + "\",\"ok\":false}\n");
  }
  // Ill-formed UTF-8 is shown with one U+FFFD per maximal ill-formed sequence.
  EXPECT_EQ(client(CERTWARDEN_UNSIGNED_BIN, {"st\xff\xe2\x82"
                                             "at"}),
            "{\"error\":\"unknown verb st\xef\xbf\xbd\xef\xbf\xbd"
            "at\",\"ok\":false}\n");
}

TEST_F(ClientVerbs, DeleteWithoutItsArgumentAnswersWithoutReadingStdin) {
  // Standard input stays open: a client that read it would never finish.
  RunResult result = run(CERTWARDEN_UNSIGNED_BIN, {"delete"}, RunOptions{"", true, std::chrono::seconds(5)});
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, "{\"error\":\"expected the SHA-1 fingerprint as the argument\",\"ok\":false}\n");
}

TEST_F(ClientVerbs, PemInputRuleRefusesEmptyAndNonUtf8Input) {
  const std::vector<std::vector<std::string>> verbs{
      {"import"}, {"delete", "0123456789ABCDEF0123456789ABCDEF01234567"}, {"trust-set"}, {"trust-remove"}};
  for (const auto& arguments : verbs) {
    for (const std::string& input : {std::string(), std::string("\xff\xfe-----BEGIN", 12), std::string("\xc0\x80")}) {
      SCOPED_TRACE(arguments.front() + " with " + std::to_string(input.size()) + " input bytes");
      EXPECT_EQ(client(CERTWARDEN_UNSIGNED_BIN, arguments, input),
                "{\"error\":\"expected the CA PEM on stdin\",\"ok\":false}\n");
    }
  }
}

TEST_F(ClientVerbs, TrustVerbsRefuseAnythingButTheProxyCa) {
  for (const std::string verb : {"trust-set", "trust-remove"}) {
    for (const std::string& input : {otherCertificate().pem, std::string("\n")}) {
      SCOPED_TRACE(verb);
      EXPECT_EQ(client(CERTWARDEN_UNSIGNED_BIN, {verb}, input),
                "{\"error\":\"certificate is not the Tarvel proxy CA\",\"ok\":false}\n");
    }
  }
  struct stat info {};
  EXPECT_NE(::stat(statePath("trust-settings").c_str(), &info), 0) << "trust settings were touched";
}

TEST_F(ClientVerbs, DaemonVerbsWithoutADaemonReportTheConnectionError) {
  EXPECT_EQ(client(CERTWARDEN_TEAM_A_BIN, {"status"}), "{\"available\":false,\"reason\":\"Connection invalid\"}\n");
  EXPECT_EQ(client(CERTWARDEN_TEAM_A_BIN, {"import"}, proxyCa().pem),
            "{\"error\":\"Connection invalid\",\"ok\":false}\n");
  EXPECT_EQ(client(CERTWARDEN_UNSIGNED_BIN, {"delete", "00", "extra"}, proxyCa().pem),
            "{\"error\":\"Connection invalid\",\"ok\":false}\n");
}

TEST_F(ClientVerbs, LoginItemsAnswersOk) {
  EXPECT_EQ(client(CERTWARDEN_UNSIGNED_BIN, {"login-items"}), "{\"ok\":true}\n");
}

}  // namespace
}  // namespace certwarden::test
