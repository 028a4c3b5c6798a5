#include "identity.hpp"

#include "platform/code_identity.hpp"
#include "utf8.hpp"

namespace certwarden {

std::optional<std::string> selfTeamIdentifier() {
  std::optional<std::string> team = platform::code_identity::ownTeamIdentifier();
  if (!team || !isValidUtf8(*team)) {
    return std::nullopt;
  }
  return team;
}

std::string peerRequirement(std::string_view team) {
  std::string requirement = "anchor apple generic and certificate leaf[subject.OU] = \"";
  requirement += team;
  requirement += '"';
  return requirement;
}

}  // namespace certwarden
