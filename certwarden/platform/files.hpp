// Files: the file-manager operations the trust service relies on: the temporary directory,
// atomic writes, POSIX permissions, removal, directory creation, UUID text and the path of
// the running executable; and the state directory of the platform stand-ins.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace certwarden::platform {

// kStateDirectoryVariable names the environment variable that points both the client and the
// daemon at another state directory, so that tests need no root-owned directory.
inline constexpr const char* kStateDirectoryVariable = "CERTWARDEN_PLATFORM_DIR";
inline constexpr const char* kDefaultStateDirectory = "/var/lib/certwarden";

// stateDirectory: the root-owned directory under which the platform stand-ins keep their state
// (the service sockets, the admin-domain trust settings, the service registrations), without a
// trailing slash; read at every call.
std::string stateDirectory();

// statePath: stateDirectory() + "/" + relative.
std::string statePath(std::string_view relative);

}  // namespace certwarden::platform

namespace certwarden::platform::files {

// temporaryDirectory: the process's temporary directory (TMPDIR when set and not empty, else
// /tmp), always ending in '/'.
std::string temporaryDirectory();

// writeFileAtomically: puts `bytes` at `path` by atomic replacement. The data goes first into a
// new file in the same directory, created exclusively with `mode` (so it is never more open
// than `mode`, not even for a moment), and that file is then renamed onto `path`. On failure
// nothing is left behind and a file that was at `path` before is untouched.
std::error_code writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode);

// setPosixPermissions: sets the permission bits of `path` to `mode`.
std::error_code setPosixPermissions(const std::string& path, mode_t mode);

// removeItem: removes the file at `path`.
std::error_code removeItem(const std::string& path);

// createDirectories: creates `path` and its missing parents with `mode`; existing ones are kept.
std::error_code createDirectories(const std::string& path, mode_t mode);

// readFile: the whole content of `path`, or none when it cannot be read.
std::optional<std::string> readFile(const std::string& path);

// newUuidString: a new random (version 4) UUID as 36 characters: upper-case hexadecimal digits
// in groups of 8, 4, 4, 4 and 12 joined by hyphens.
std::string newUuidString();

// executablePath: the path of the running executable, or none when it cannot be read.
std::optional<std::string> executablePath();

}  // namespace certwarden::platform::files
