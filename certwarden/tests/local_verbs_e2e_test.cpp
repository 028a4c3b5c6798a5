// The verbs that the client carries out itself: admin trust settings and the registration of
// the daemon's launch job.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/e2e_fixture.hpp"
#include "support/test_certificates.hpp"

namespace certwarden::test {
namespace {

namespace fs = std::filesystem;

const std::string kNoError = "{\"message\":\"No error.\",\"ok\":true,\"status\":0}\n";

class TrustSettingsVerbs : public E2eTest {
 protected:
  std::size_t trustSettingsCount() const {
    const fs::path dir = statePath("trust-settings/admin");
    return fs::exists(dir) ? static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {})) : 0;
  }
};

TEST_F(TrustSettingsVerbs, SetThenRemoveThenRemoveAgain) {
  EXPECT_EQ(client(CERTWARDEN_UNSIGNED_BIN, {"trust-set", "ignored", "arguments"}, proxyCa().pem), kNoError);
  EXPECT_EQ(trustSettingsCount(), 1u);
  EXPECT_EQ(client(CERTWARDEN_UNSIGNED_BIN, {"trust-set"}, proxyCa().pem), kNoError);
  EXPECT_EQ(trustSettingsCount(), 1u);
  EXPECT_EQ(client(CERTWARDEN_UNSIGNED_BIN, {"trust-remove"}, proxyCa().pem), kNoError);
  EXPECT_EQ(trustSettingsCount(), 0u);
  EXPECT_EQ(client(CERTWARDEN_UNSIGNED_BIN, {"trust-remove"}, proxyCa().pem),
            "{\"message\":\"The specified item could not be found in the keychain.\",\"ok\":true,"
            "\"status\":-25300}\n");
}

TEST_F(TrustSettingsVerbs, FailingCallStillSaysOkWithTheStatusAndItsFallbackMessage) {
  // The trust-settings directory cannot be made: its parent is a plain file (ENOTDIR, 20).
  fs::create_directories(statePath(""));
  std::ofstream(statePath("trust-settings")) << "not a directory";
  const std::string failure = "{\"message\":\"OSStatus 100020\",\"ok\":true,\"status\":100020}\n";
  EXPECT_EQ(client(CERTWARDEN_UNSIGNED_BIN, {"trust-set"}, proxyCa().pem), failure);
  EXPECT_EQ(client(CERTWARDEN_UNSIGNED_BIN, {"trust-remove"}, proxyCa().pem), failure);
}

// RegistrationVerbs: the client runs from a bundle directory of its own, with or without the
// daemon's property list.
class RegistrationVerbs : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    fs::create_directories(bundle_);
    fs::copy_file(CERTWARDEN_UNSIGNED_BIN, binary_);
  }

  void addPlist() {
    fs::create_directories(bundle_ + "/Contents/Library/LaunchDaemons");
    std::ofstream(bundle_ + "/Contents/Library/LaunchDaemons/app.tarvel.certwarden.plist") << "<plist/>\n";
  }

  void storeStatus(const std::string& value) {
    fs::create_directories(statePath("service-management"));
    std::ofstream(statePath("service-management/app.tarvel.certwarden.plist")) << value;
  }

  std::string withBundle(const std::string& rest) const {
    return "{\"bundle\":\"" + jsonEscapedPath(bundle_) + "\"," + rest + "}\n";
  }

  const std::string bundle_ = root_ / "Tarvel.app";
  const std::string binary_ = bundle_ + "/certwarden";
};

const std::string kPlistMissing = "The property list app.tarvel.certwarden.plist was not found in the bundle.";

TEST_F(RegistrationVerbs, SmStatusNamesEveryStatus) {
  EXPECT_EQ(client(binary_, {"sm-status"}), withBundle("\"ok\":true,\"status\":\"notFound\""));
  addPlist();
  EXPECT_EQ(client(binary_, {"sm-status"}), withBundle("\"ok\":true,\"status\":\"notRegistered\""));
  for (const auto& [stored, name] : std::vector<std::pair<std::string, std::string>>{
           {"1\n", "enabled"}, {"2\n", "requiresApproval"}, {"0\n", "notRegistered"}, {"7\n", "unknown"}}) {
    storeStatus(stored);
    EXPECT_EQ(client(binary_, {"sm-status"}), withBundle("\"ok\":true,\"status\":\"" + name + "\""));
  }
}

TEST_F(RegistrationVerbs, RegisterWithoutThePropertyListFails) {
  EXPECT_EQ(client(binary_, {"register"}),
            withBundle("\"error\":\"" + kPlistMissing + "\",\"ok\":false,\"status\":\"notFound\""));
}

TEST_F(RegistrationVerbs, RegisterLeavesTheJobAwaitingApproval) {
  addPlist();
  EXPECT_EQ(client(binary_, {"register"}), withBundle("\"ok\":true,\"status\":\"requiresApproval\""));
  // Registering again fails, but the job awaits approval: no error is reported.
  EXPECT_EQ(client(binary_, {"register"}), withBundle("\"ok\":true,\"status\":\"requiresApproval\""));
}

TEST_F(RegistrationVerbs, RegisterOfAnEnabledJobReportsNoError) {
  addPlist();
  storeStatus("1\n");
  EXPECT_EQ(client(binary_, {"register"}), withBundle("\"ok\":true,\"status\":\"enabled\""));
}

TEST_F(RegistrationVerbs, RegisterThatFailsAndLeavesTheJobUnregisteredReportsTheError) {
  addPlist();
  fs::create_directories(statePath(""));
  std::ofstream(statePath("service-management")) << "not a directory";
  EXPECT_EQ(client(binary_, {"register"}),
            withBundle("\"error\":\"Not a directory\",\"ok\":false,\"status\":\"notRegistered\""));
}

TEST_F(RegistrationVerbs, UnregisterHasNoBundle) {
  EXPECT_EQ(client(binary_, {"unregister"}),
            "{\"error\":\"" + kPlistMissing + "\",\"ok\":false,\"status\":\"notFound\"}\n");
  addPlist();
  EXPECT_EQ(client(binary_, {"unregister"}),
            "{\"error\":\"The service is not registered.\",\"ok\":false,\"status\":\"notRegistered\"}\n");
  storeStatus("2\n");
  EXPECT_EQ(client(binary_, {"unregister"}), "{\"ok\":true,\"status\":\"notRegistered\"}\n");
}

}  // namespace
}  // namespace certwarden::test
