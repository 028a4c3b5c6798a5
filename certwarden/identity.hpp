// Code identity of certwarden's own code, and the requirement each side places on its peer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace certwarden {

// selfTeamIdentifier: the team identifier in the running program's signature, unchanged, or none
// for an unsigned program, one whose identifier is not UTF-8 text, or one whose signature
// cannot be read.
std::optional<std::string> selfTeamIdentifier();

// peerRequirement: the code requirement for peers of `team`:
//   anchor apple generic and certificate leaf[subject.OU] = "<team>"
// with `team` exactly as passed; nothing in it is escaped.
std::string peerRequirement(std::string_view team);

}  // namespace certwarden
