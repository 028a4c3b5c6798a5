// Code identity: which team a program's code belongs to, and whether a process meets a
// code requirement.
//
// A build "signs" an executable by stamping its team identifier into the ELF section
// kTeamSectionName after linking (see certwarden/CMakeLists.txt); an unsigned build has no such
// section. Evaluating a requirement reads the section from the executable of the process.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace certwarden::platform::code_identity {

inline constexpr const char* kTeamSectionName = ".certwarden_team";

// teamIdentifierOfFile: the bytes of the team section of the ELF executable open at `fd`, or none
// when the file is not a 64-bit ELF file or has no such section.
std::optional<std::string> teamIdentifierOfFile(int fd);

// ownTeamIdentifier: the team of the running executable (/proc/self/exe), or none.
std::optional<std::string> ownTeamIdentifier();

// teamIdentifierOfProcess: the team of the executable that process `pid` runs
// (/proc/<pid>/exe), or none, also when that executable cannot be opened.
std::optional<std::string> teamIdentifierOfProcess(pid_t pid);

// CodeRequirement: a compiled requirement. The one form understood is
//   anchor apple generic and certificate leaf[subject.OU] = "<team>"
// which a process meets when its executable carries exactly that team.
struct CodeRequirement {
    std::string team;
};

// compileRequirement: the requirement that `text` states, or none when `text` is not of the
// form above (a team containing a double-quote or a backslash cannot be written in it).
std::optional<CodeRequirement> compileRequirement(std::string_view text);

// processSatisfies: whether process `pid` meets `requirement` now.
bool processSatisfies(pid_t pid, const CodeRequirement& requirement);

}  // namespace certwarden::platform::code_identity
