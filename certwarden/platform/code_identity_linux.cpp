#include "platform/code_identity.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/code_files_linux.hpp"
#include "platform/unique_fd.hpp"

namespace certwarden::platform::code_identity {
namespace {

// kMaxTeamBytes bounds what is read from the section, so that a crafted executable cannot make
// a peer check allocate without limit.
constexpr std::size_t kMaxTeamBytes = 4096;
constexpr std::string_view kRequirementPrefix = "anchor apple generic and certificate leaf[subject.OU] = \"";

bool readAt(int fd, void* out, std::size_t size, off_t offset) {
  auto* bytes = static_cast<char*>(out);
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = ::pread(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<std::string> teamOfPath(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::nullopt;
  }
  return teamIdentifierOfFile(fd.get());
}

}  // namespace

std::optional<std::string> teamIdentifierOfFile(int fd) {
  Elf64_Ehdr header{};
  if (!readAt(fd, &header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shstrndx == SHN_UNDEF || header.e_shstrndx >= header.e_shnum) {
    return std::nullopt;
  }
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!readAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), static_cast<off_t>(header.e_shoff))) {
    return std::nullopt;
  }
  const Elf64_Shdr& names = sections[header.e_shstrndx];
  const std::size_t wantedSize = std::strlen(kTeamSectionName) + 1;  // with its NUL
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_name >= names.sh_size || names.sh_size - section.sh_name < wantedSize) {
      continue;
    }
    std::vector<char> name(wantedSize);
    if (!readAt(fd, name.data(), name.size(), static_cast<off_t>(names.sh_offset + section.sh_name)) ||
        std::memcmp(name.data(), kTeamSectionName, wantedSize) != 0) {
      continue;
    }
    if (section.sh_type == SHT_NOBITS || section.sh_size > kMaxTeamBytes) {
      return std::nullopt;
    }
    std::string team(section.sh_size, '\0');
    if (!readAt(fd, team.data(), team.size(), static_cast<off_t>(section.sh_offset))) {
      return std::nullopt;
    }
    return team;
  }
  return std::nullopt;
}

std::optional<std::string> ownTeamIdentifier() { return teamOfPath("/proc/self/exe"); }

std::optional<CodeRequirement> compileRequirement(std::string_view text) {
  if (text.size() < kRequirementPrefix.size() + 1 || !text.starts_with(kRequirementPrefix) || !text.ends_with('"')) {
    return std::nullopt;
  }
  std::string_view team = text.substr(kRequirementPrefix.size(), text.size() - kRequirementPrefix.size() - 1);
  if (team.find_first_of("\"\\") != std::string_view::npos) {
    return std::nullopt;
  }
  return CodeRequirement{std::string(team)};
}

bool fileSatisfies(int fd, uid_t codeOwner, const CodeRequirement& requirement) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !isTrustedCodeFile(info, codeOwner)) {
    return false;
  }
  std::optional<std::string> team = teamIdentifierOfFile(fd);
  return team && *team == requirement.team;
}

}  // namespace certwarden::platform::code_identity
