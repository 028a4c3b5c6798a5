#include "platform/service_management.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include "platform/files.hpp"

namespace certwarden::platform::service_management {
namespace {

constexpr std::string_view kRegistrationDirectory = "service-management";

}  // namespace

std::string mainBundlePath() {
  std::string path = files::executablePath().value_or("/");
  std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

DaemonService DaemonService::withPlistName(std::string plistName) { return DaemonService(std::move(plistName)); }

bool DaemonService::plistPresent() const {
  std::string path = mainBundlePath() + "/Contents/Library/LaunchDaemons/" + plistName_;
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string DaemonService::statePath() const { return platform::statePath(kRegistrationDirectory) + "/" + plistName_; }

ServiceStatus DaemonService::status() const {
  if (!plistPresent()) {
    return kNotFound;
  }
  std::optional<std::string> stored = files::readFile(statePath());
  ServiceStatus value = kNotRegistered;
  if (stored) {
    std::from_chars(stored->data(), stored->data() + stored->size(), value);
  }
  return value;
}

std::optional<std::string> DaemonService::registerService() const {
  if (!plistPresent()) {
    return "The property list " + plistName_ + " was not found in the bundle.";
  }
  ServiceStatus current = status();
  if (current == kEnabled || current == kRequiresApproval) {
    return std::string("The service is already registered.");
  }
  if (auto error = files::createDirectories(platform::statePath(kRegistrationDirectory), 0755)) {
    return error.message();
  }
  if (auto error = files::writeFileAtomically(statePath(), std::to_string(kRequiresApproval) + "\n", 0644)) {
    return error.message();
  }
  return std::nullopt;
}

std::optional<std::string> DaemonService::unregisterService() const {
  if (!plistPresent()) {
    return "The property list " + plistName_ + " was not found in the bundle.";
  }
  if (auto error = files::removeItem(statePath())) {
    return error.value() == ENOENT ? std::string("The service is not registered.") : error.message();
  }
  return std::nullopt;
}

void DaemonService::openLoginItemsSettings() {}

}  // namespace certwarden::platform::service_management
