// The daemon's keychain commands: /usr/bin/security adds the proxy CA to, or deletes a
// certificate from, the System keychain; the outcome goes into the reply.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "command.hpp"
#include "platform/ipc_dictionary.hpp"

namespace certwarden {

inline constexpr const char* kSecurityToolPath = "/usr/bin/security";

// SetFileMode: how withTemporaryPem restricts its file; platform::files::setPosixPermissions
// outside tests.
using SetFileMode = std::error_code (*)(const std::string& path, mode_t mode);

// withTemporaryPem: writes `pem` (UTF-8) by atomic replacement to a new file
// <temporary directory>tarvel-proxy-ca-<UUID>.pem, restricts it to mode 0600, calls `body` with
// its path and removes it. When the file cannot be written, or its mode cannot be set, `body` is
// not called and no file is left.
void withTemporaryPem(std::string_view pem, const std::function<void(const std::string&)>& body);
void withTemporaryPem(std::string_view pem, const std::function<void(const std::string&)>& body,
                      SetFileMode setFileMode);

// handleImport: runs "add-certificates" on a temporary file of `pem` and sets "ok", "code" and
// "stderr" in `reply`; sets nothing when the temporary file cannot be prepared.
void handleImport(std::string_view pem, platform::ipc::Dictionary& reply, const CommandRunner& run = runCommand);

// handleDelete: runs "delete-certificate" for `sha1` (40 upper-case hexadecimal digits) and
// sets "ok", "code" and "stderr" in `reply`.
void handleDelete(const std::string& sha1, platform::ipc::Dictionary& reply, const CommandRunner& run = runCommand);

}  // namespace certwarden
