#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/unique_fd.hpp"

namespace certwarden::platform {

std::string stateDirectory() {
  const char* override = std::getenv(kStateDirectoryVariable);
  std::string dir = (override != nullptr && *override != '\0') ? override : kDefaultStateDirectory;
  while (dir.size() > 1 && dir.back() == '/') {
    dir.pop_back();
  }
  return dir;
}

std::string statePath(std::string_view relative) {
  std::string path = stateDirectory();
  path += '/';
  path += relative;
  return path;
}

}  // namespace certwarden::platform

namespace certwarden::platform::files {
namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

// randomBytes: fills `out` from the kernel's random source.
bool randomBytes(std::uint8_t* out, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    ssize_t got = ::getrandom(out + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

std::string hexText(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0f];
  }
  return text;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

}  // namespace

std::string temporaryDirectory() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string dir = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
  if (dir.back() != '/') {
    dir += '/';
  }
  return dir;
}

std::error_code writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
  // The staging name sits beside the target so that the final rename stays on one file
  // system; its random suffix and O_EXCL keep two writers from sharing it.
  std::string staging;
  UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    std::array<std::uint8_t, 8> suffix{};
    if (!randomBytes(suffix.data(), suffix.size())) {
      return lastError();
    }
    staging = path + ".tmp-" + hexText(suffix.data(), suffix.size());
    fd.reset(::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd && errno != EEXIST) {
      return lastError();
    }
  }
  if (!fd) {
    return std::make_error_code(std::errc::file_exists);
  }
  // The umask may have taken bits away from `mode`; fchmod gives exactly `mode`.
  if (::fchmod(fd.get(), mode) != 0 || !writeAll(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
    std::error_code error = lastError();
    ::unlink(staging.c_str());
    return error;
  }
  fd.reset();
  if (::rename(staging.c_str(), path.c_str()) != 0) {
    std::error_code error = lastError();
    ::unlink(staging.c_str());
    return error;
  }
  return {};
}

std::error_code setPosixPermissions(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) {
    return lastError();
  }
  return {};
}

std::error_code removeItem(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    return lastError();
  }
  return {};
}

std::error_code createDirectories(const std::string& path, mode_t mode) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return lastError();
    }
    if (slash == std::string::npos) {
      break;
    }
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return lastError();
  }
  if (!S_ISDIR(info.st_mode)) {
    return std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

std::optional<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::nullopt;
  }
  std::string content;
  std::array<char, 4096> buffer{};
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    if (got == 0) {
      return content;
    }
    content.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

std::string newUuidString() {
  std::array<std::uint8_t, 16> bytes{};
  if (!randomBytes(bytes.data(), bytes.size())) {
    // getrandom only fails before the kernel's pool is initialised; a UUID without
    // randomness would let two imports share a file, so there is no fallback.
    std::abort();
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string hex = hexText(bytes.data(), bytes.size());
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20, 12);
}

std::optional<std::string> executablePath() {
  std::array<char, 4096> buffer{};
  ssize_t size = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (size <= 0 || static_cast<std::size_t>(size) >= buffer.size()) {
    return std::nullopt;
  }
  return std::string(buffer.data(), static_cast<std::size_t>(size));
}

}  // namespace certwarden::platform::files
