// runCommand: runs a program with its standard output and error captured.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace certwarden {

// CommandOutput: how a command ended and what it wrote.
struct CommandOutput {
  // code: the exit status; for a command ended by a signal, that signal's number; 127 when it
  // could not be started.
  std::int32_t code = 0;
  // standardOutput, standardError: the captured streams as UTF-8 text, each empty when not
  // valid UTF-8 as a whole. For a command that could not be started, standardError is
  // "<path>: <reason>". (Not named stdout and stderr: the C library may define those as macros.)
  std::string standardOutput;
  std::string standardError;

  bool operator==(const CommandOutput&) const = default;
};

// runCommand: starts `path` with `arguments` (no shell; standard input, environment and working
// directory inherited), reads both output pipes to their ends at the same time, so that neither
// stream can hold up the other, and waits for the command to end.
CommandOutput runCommand(const std::string& path, const std::vector<std::string>& arguments);

// CommandRunner: what the daemon's keychain commands run through; runCommand outside tests.
using CommandRunner = std::function<CommandOutput(const std::string&, const std::vector<std::string>&)>;

}  // namespace certwarden
