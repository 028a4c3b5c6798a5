#include "support/e2e_fixture.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "constants.hpp"
#include "platform/files.hpp"
#include "platform/ipc.hpp"

namespace certwarden::test {

void E2eTest::SetUp() {
  ::mkdir(tmpPath().c_str(), 0700);
  ::setenv(platform::kStateDirectoryVariable, (root_ / "state").c_str(), 1);
  ::setenv("TMPDIR", tmpPath().c_str(), 1);
}

void E2eTest::TearDown() {
  ::unsetenv(platform::kStateDirectoryVariable);
  ::unsetenv("TMPDIR");
}

std::string E2eTest::socketPath() const { return platform::ipc::serviceSocketPath(HelperConstants::machServiceName); }

std::string E2eTest::client(const std::string& binary, const std::vector<std::string>& arguments,
                            const std::string& input) {
  RunResult result = run(binary, arguments, RunOptions{input, false, std::chrono::milliseconds(15000)});
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
  return result.out;
}

std::unique_ptr<RunningProcess> E2eTest::startDaemon(const std::string& binary) {
  auto daemon = std::make_unique<RunningProcess>(binary);
  EXPECT_TRUE(waitForSocket(socketPath(), std::chrono::seconds(10))) << binary << " did not start listening";
  return daemon;
}

std::string jsonEscapedPath(const std::string& path) {
  std::string escaped;
  for (char c : path) {
    if (c == '/') {
      escaped += '\\';
    }
    escaped += c;
  }
  return escaped;
}

}  // namespace certwarden::test
