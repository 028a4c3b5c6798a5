#include "keychain_commands.hpp"

#include "constants.hpp"
#include "platform/files.hpp"

namespace certwarden {
namespace {

namespace files = platform::files;

void setCommandReply(const CommandOutput& output, platform::ipc::Dictionary& reply) {
  reply.setBool("ok", true);
  reply.setInt64("code", output.code);
  reply.setString("stderr", output.standardError);
}

}  // namespace

void withTemporaryPem(std::string_view pem, const std::function<void(const std::string&)>& body) {
  withTemporaryPem(pem, body, files::setPosixPermissions);
}

void withTemporaryPem(std::string_view pem, const std::function<void(const std::string&)>& body,
                      SetFileMode setFileMode) {
  const std::string path = files::temporaryDirectory() + "tarvel-proxy-ca-" + files::newUuidString() + ".pem";
  // Both steps give an error code, which is set (true) when the step failed.
  if (const std::error_code writeFailed = files::writeFileAtomically(path, pem, 0600); writeFailed) {
    return;  // nothing was left behind
  }
  if (const std::error_code modeFailed = setFileMode(path, 0600); modeFailed) {
    files::removeItem(path);
    return;
  }
  body(path);
  files::removeItem(path);
}

void handleImport(std::string_view pem, platform::ipc::Dictionary& reply, const CommandRunner& run) {
  withTemporaryPem(pem, [&](const std::string& path) {
    const CommandOutput output =
        run(kSecurityToolPath, {"add-certificates", "-k", std::string(HelperConstants::systemKeychainPath), path});
    setCommandReply(output, reply);
  });
}

void handleDelete(const std::string& sha1, platform::ipc::Dictionary& reply, const CommandRunner& run) {
  const CommandOutput output =
      run(kSecurityToolPath, {"delete-certificate", "-Z", sha1, std::string(HelperConstants::systemKeychainPath)});
  setCommandReply(output, reply);
}

}  // namespace certwarden
