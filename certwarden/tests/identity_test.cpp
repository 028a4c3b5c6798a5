#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/syscall.h>

#include "identity.hpp"
#include "platform/code_identity.hpp"
#include "platform/unique_fd.hpp"

namespace certwarden {
namespace {

namespace code_identity = platform::code_identity;

TEST(PeerRequirement, QuotesTheTeamUnchanged) {
  EXPECT_EQ(peerRequirement("TEAMA12345"), "anchor apple generic and certificate leaf[subject.OU] = \"TEAMA12345\"");
  EXPECT_EQ(peerRequirement(" a\"b "), "anchor apple generic and certificate leaf[subject.OU] = \" a\"b \"");
}

TEST(SelfTeamIdentifier, UnsignedBuildHasNone) {
  EXPECT_FALSE(selfTeamIdentifier().has_value());
  platform::UniqueFd self(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
  ASSERT_TRUE(self);
  EXPECT_EQ(code_identity::processSatisfies(::getpid(), self.get(), ::geteuid(), {""}),
            code_identity::CodeCheck::refused);
}

TEST(CodeIdentity, ReadsTheTeamStampedIntoAnExecutable) {
  platform::UniqueFd signedCopy(::open(CERTWARDEN_TEAM_A_BIN, O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(signedCopy);
  EXPECT_EQ(code_identity::teamIdentifierOfFile(signedCopy.get()), CERTWARDEN_TEST_TEAM_A);

  platform::UniqueFd notElf(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(code_identity::teamIdentifierOfFile(notElf.get()).has_value());
}

TEST(CodeIdentity, CompilesOnlyRequirementsOfTheTeamForm) {
  EXPECT_EQ(code_identity::compileRequirement(peerRequirement("TEAMA12345"))->team, "TEAMA12345");
  EXPECT_EQ(code_identity::compileRequirement(peerRequirement(""))->team, "");
  for (const std::string& text : {peerRequirement("TE\"AM"), peerRequirement("TE\\AM"), std::string("anchor apple"),
                                  std::string("certificate leaf[subject.OU] = \"T\""), std::string()}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(code_identity::compileRequirement(text).has_value());
  }
}

}  // namespace
}  // namespace certwarden
