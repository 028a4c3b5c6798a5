// Code identity: which team a program's code belongs to, and whether a process meets a
// code requirement.
//
// A build "signs" an executable by stamping its team identifier into the ELF section
// kTeamSectionName after linking (see certwarden/CMakeLists.txt); an unsigned build has no such
// section. Anyone can read a stamp and copy it onto another file, so a stamp counts only on a
// file that an unprivileged user cannot have made or changed: a regular file owned by root or by
// the service's own user (the code owner) and writable by neither group nor others. A process
// meets a requirement when its executable carries the team under that rule, every executable
// mapping of it is such a file (no anonymous, memfd or deleted code), and no tracer is attached.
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

// CodeRequirement: a compiled requirement. The one form understood is
//   anchor apple generic and certificate leaf[subject.OU] = "<team>"
// which a process meets when its executable carries exactly that team.
struct CodeRequirement {
  std::string team;
};

// compileRequirement: the requirement that `text` states, or none when `text` is not of the
// form above (a team containing a double-quote or a backslash cannot be written in it).
std::optional<CodeRequirement> compileRequirement(std::string_view text);

// fileSatisfies: whether the executable open at `fd` counts as code of `requirement`'s team
// under the ownership rule above, with `codeOwner` as the code owner.
bool fileSatisfies(int fd, uid_t codeOwner, const CodeRequirement& requirement);

enum class CodeCheck {
  satisfied,
  refused,
  // cannotInspect: this process lacks the right to look at the other one's code.
  cannotInspect,
};

// processSatisfies: whether process `pid` meets `requirement` now, with `codeOwner` as the code
// owner. `pidfd` refers to the process that `pid` named when it was obtained: a process that has
// ended since (so that `pid` may name another one) is refused.
CodeCheck processSatisfies(pid_t pid, int pidfd, uid_t codeOwner, const CodeRequirement& requirement);

}  // namespace certwarden::platform::code_identity
