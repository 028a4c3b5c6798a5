// processSatisfies: the code of a running process, read from /proc/<pid> and pinned to that
// process by a pidfd.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/code_files_linux.hpp"
#include "platform/code_identity.hpp"
#include "platform/unique_fd.hpp"

namespace certwarden::platform::code_identity {
namespace {

// kMaxCodeFiles bounds how many distinct executable files one check opens, so that a peer with
// a crafted address space cannot make a check take long.
constexpr std::size_t kMaxCodeFiles = 1024;

// stillRunning: whether the process of `pidfd` has not ended; a pidfd becomes readable then.
bool stillRunning(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 0;
}

std::optional<std::string> readAll(int directory, const char* name) {
  UniqueFd fd(::openat(directory, name, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::nullopt;
  }
  std::string content;
  std::array<char, 16384> buffer{};
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return std::nullopt;
    }
    if (got == 0) {
      return content;
    }
    content.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

// untraced: whether /proc/<pid>/status names no tracer.
bool untraced(int procDirectory) {
  std::optional<std::string> status = readAll(procDirectory, "status");
  if (!status) {
    return false;
  }
  const std::string_view key = "\nTracerPid:\t";
  std::size_t at = status->find(key);
  return at != std::string::npos && status->compare(at + key.size(), 2, "0\n") == 0;
}

std::string_view nextField(std::string_view& line) {
  while (!line.empty() && line.front() == ' ') {
    line.remove_prefix(1);
  }
  std::size_t end = line.find(' ');
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

template <typename T>
bool parseNumber(std::string_view text, T& out, int base) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return error == std::errc() && end == text.data() + text.size();
}

// MappedFile: the device and inode that one line of /proc/<pid>/maps names.
struct MappedFile {
  dev_t device;
  ino_t inode;
  bool operator<(const MappedFile& other) const {
    return std::pair(device, inode) < std::pair(other.device, other.inode);
  }
};

// mappedCodeTrusted: whether every executable mapping in `maps` is kernel-provided ([vdso],
// [vsyscall]) or a trusted code file whose device and inode are still those mapped.
bool mappedCodeTrusted(std::string_view maps, uid_t codeOwner) {
  std::set<MappedFile> checked;
  while (!maps.empty()) {
    std::size_t end = maps.find('\n');
    std::string_view line = maps.substr(0, end);
    maps.remove_prefix(end == std::string_view::npos ? maps.size() : end + 1);
    nextField(line);  // address range
    std::string_view permissions = nextField(line);
    nextField(line);  // offset
    std::string_view device = nextField(line);
    std::string_view inodeText = nextField(line);
    while (!line.empty() && line.front() == ' ') {
      line.remove_prefix(1);
    }
    const std::string_view path = line;
    if (permissions.size() < 3 || permissions[2] != 'x') {
      continue;
    }
    if (path == "[vdso]" || path == "[vsyscall]") {
      continue;
    }
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long inode = 0;
    std::size_t colon = device.find(':');
    if (colon == std::string_view::npos || !parseNumber(device.substr(0, colon), major, 16) ||
        !parseNumber(device.substr(colon + 1), minor, 16) || !parseNumber(inodeText, inode, 10) || inode == 0 ||
        !path.starts_with('/')) {
      return false;  // anonymous executable memory, or a line of another form
    }
    const MappedFile mapped{makedev(major, minor), static_cast<ino_t>(inode)};
    if (checked.contains(mapped)) {
      continue;
    }
    if (checked.size() >= kMaxCodeFiles) {
      return false;
    }
    // A deleted or memfd file does not open under its shown name, and a file put in the
    // place of the mapped one has another inode.
    UniqueFd file(::open(std::string(path).c_str(), O_PATH | O_CLOEXEC));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || info.st_dev != mapped.device || info.st_ino != mapped.inode ||
        !isTrustedCodeFile(info, codeOwner)) {
      return false;
    }
    checked.insert(mapped);
  }
  return true;
}

}  // namespace

CodeCheck processSatisfies(pid_t pid, int pidfd, uid_t codeOwner, const CodeRequirement& requirement) {
  if (pid <= 0 || pidfd < 0) {
    return CodeCheck::refused;
  }
  const std::string path = "/proc/" + std::to_string(pid);
  UniqueFd directory(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Opened while the pidfd's process still runs, the directory is that process's and stays so.
  if (!directory || !stillRunning(pidfd)) {
    return CodeCheck::refused;
  }
  UniqueFd executable(::openat(directory.get(), "exe", O_RDONLY | O_CLOEXEC));
  if (!executable) {
    return (errno == EACCES || errno == EPERM) ? CodeCheck::cannotInspect : CodeCheck::refused;
  }
  if (!fileSatisfies(executable.get(), codeOwner, requirement) || !untraced(directory.get())) {
    return CodeCheck::refused;
  }
  std::optional<std::string> maps = readAll(directory.get(), "maps");
  if (!maps || !mappedCodeTrusted(*maps, codeOwner) || !stillRunning(pidfd)) {
    return CodeCheck::refused;
  }
  return CodeCheck::satisfied;
}

}  // namespace certwarden::platform::code_identity
