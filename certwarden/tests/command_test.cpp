#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "command.hpp"
#include "support/temp_dir.hpp"

namespace certwarden {
namespace {

struct ShellCase {
  const char* name;
  const char* script;
  CommandOutput expected;
};

class RunCommandShellTest : public ::testing::TestWithParam<ShellCase> {};

TEST_P(RunCommandShellTest, CapturesStatusAndStreams) {
  EXPECT_EQ(runCommand("/bin/sh", {"-c", GetParam().script}), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, RunCommandShellTest,
    ::testing::Values(ShellCase{"NoOutput", "true", {0, "", ""}}, ShellCase{"ExitOne", "exit 1", {1, "", ""}},
                      ShellCase{"BothStreams", "printf 'out\\n'; printf 'err\\n' >&2; exit 3", {3, "out\n", "err\n"}},
                      ShellCase{"KilledBySigkill", "kill -KILL $$", {9, "", ""}},
                      ShellCase{"KilledBySigterm", "printf before; kill -TERM $$", {15, "before", ""}},
                      ShellCase{"InvalidUtf8OnStderrBecomesEmpty",
                                "printf 'valid \\303\\251 then \\377' >&2; printf fine",
                                {0, "fine", ""}},
                      ShellCase{
                          "InvalidUtf8OnStdoutBecomesEmpty", "printf '\\300\\200'; printf kept >&2", {0, "", "kept"}},
                      ShellCase{"Utf8Kept", "printf '\\342\\234\\223' >&2", {0, "", "\u2713"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunCommand, DrainsAStreamLargerThanAPipeWhileTheOtherStaysOpen) {
  // 1 MB on one stream is far more than a pipe holds (64 KiB); the command writes it before it
  // writes to, or closes, the other stream.
  for (const char* stream : {">&2", ""}) {
    SCOPED_TRACE(*stream ? "stderr" : "stdout");
    const std::string script =
        std::string("head -c 1000000 /dev/zero | tr '\\0' e ") + stream + "; printf done " + (*stream ? "" : ">&2");
    const CommandOutput output = runCommand("/bin/sh", {"-c", script});
    const std::string& large = *stream ? output.standardError : output.standardOutput;
    const std::string& small = *stream ? output.standardOutput : output.standardError;
    EXPECT_EQ(output.code, 0);
    EXPECT_EQ(large, std::string(1000000, 'e'));
    EXPECT_EQ(small, "done");
  }
}

TEST(RunCommand, PassesArgumentsWithoutAShell) {
  const CommandOutput output = runCommand("/usr/bin/printf", {"%s|", "a b", "$HOME", "", "*"});
  EXPECT_EQ(output, (CommandOutput{0, "a b|$HOME||*|", ""}));
}

TEST(RunCommand, ExecutableThatCannotBeStartedGives127AndTheReason) {
  for (const std::string path : {"/usr/bin/security", "/nonexistent/dir/tool"}) {
    EXPECT_EQ(runCommand(path, {"add-certificates"}), (CommandOutput{127, "", path + ": No such file or directory"}));
  }
  test::TempDir dir;
  const std::string notExecutable = dir / "plain-file";
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  EXPECT_EQ(runCommand(notExecutable, {}), (CommandOutput{127, "", notExecutable + ": Permission denied"}));
}

}  // namespace
}  // namespace certwarden
