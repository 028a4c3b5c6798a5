// E2eTest: a fixture for tests that run the certwarden program. Each test gets its own state
// directory (sockets, trust settings, registrations) and temporary directory, passed to every
// process it starts through the environment.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace certwarden::test {

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string statePath(const std::string& relative) const { return root_ / ("state/" + relative); }
  std::string tmpPath() const { return root_ / "tmp"; }
  std::string socketPath() const;

  // client: one client run of `binary`; its output must be one line and its exit status 0.
  std::string client(const std::string& binary, const std::vector<std::string>& arguments,
                     const std::string& input = "");

  // startDaemon: `binary` started without arguments, once it accepts connections.
  std::unique_ptr<RunningProcess> startDaemon(const std::string& binary);

  TempDir root_;
};

// jsonEscapedPath: `path` with each solidus written as "\/", as the client's JSON has it.
std::string jsonEscapedPath(const std::string& path);

}  // namespace certwarden::test
