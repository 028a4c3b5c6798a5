#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "keychain_commands.hpp"
#include "support/temp_dir.hpp"

namespace certwarden {
namespace {

class TemporaryPemTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TMPDIR", tmp_.path().c_str(), 1); }

  test::TempDir tmp_;
};

const std::string kPem = "-----BEGIN CERTIFICATE-----\r\nTWFu\u2028\n-----END CERTIFICATE-----\n";

TEST_F(TemporaryPemTest, FileExistsOnlyDuringTheBodyWithMode0600) {
  const mode_t oldMask = ::umask(0);  // the mode must not depend on the umask
  int calls = 0;
  std::string seenPath;
  withTemporaryPem(kPem, [&](const std::string& path) {
    ++calls;
    seenPath = path;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    std::ostringstream content;
    content << std::ifstream(path).rdbuf();
    EXPECT_EQ(content.str(), kPem);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp_.path()), {}), 1)
        << "a staging file was left beside the PEM file";
  });
  ::umask(oldMask);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(std::filesystem::path(seenPath).parent_path(), tmp_.path());
  EXPECT_TRUE(std::filesystem::path(seenPath).filename().string().starts_with("tarvel-proxy-ca-"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

TEST_F(TemporaryPemTest, EachCallHasAFileOfItsOwn) {
  std::string first;
  std::string second;
  withTemporaryPem(kPem, [&](const std::string& path) {
    first = path;
    withTemporaryPem(kPem, [&](const std::string& inner) { second = inner; });
  });
  EXPECT_NE(first, second);
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

TEST_F(TemporaryPemTest, UnwritableDirectoryCallsNoBody) {
  ::setenv("TMPDIR", (tmp_ / "missing").c_str(), 1);
  bool called = false;
  withTemporaryPem(kPem, [&](const std::string&) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

TEST_F(TemporaryPemTest, FileWhoseModeCannotBeSetIsRemovedAndNoBodyRuns) {
  bool called = false;
  withTemporaryPem(
      kPem, [&](const std::string&) { called = true; },
      [](const std::string& path, mode_t) -> std::error_code {
        EXPECT_TRUE(std::filesystem::exists(path));
        return std::make_error_code(std::errc::operation_not_permitted);
      });
  EXPECT_FALSE(called);
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

}  // namespace
}  // namespace certwarden
