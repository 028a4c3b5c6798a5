// The client verbs done in the client's own process: the proxy CA's admin-domain trust
// settings, and the registration of the daemon's launch job.
#include <string>

#include "certificate.hpp"
#include "client.hpp"
#include "constants.hpp"
#include "json.hpp"
#include "platform/security.hpp"
#include "platform/service_management.hpp"

namespace certwarden {
namespace {

namespace security = platform::security;
namespace sm = platform::service_management;

std::string statusName(sm::ServiceStatus status) {
  switch (status) {
    case sm::kNotRegistered:
      return "notRegistered";
    case sm::kEnabled:
      return "enabled";
    case sm::kRequiresApproval:
      return "requiresApproval";
    case sm::kNotFound:
      return "notFound";
    default:
      return "unknown";
  }
}

sm::DaemonService daemonService() { return sm::DaemonService::withPlistName(std::string(HelperConstants::plistName)); }

}  // namespace

void clientTrustSettings(bool remove) {
  std::optional<std::string> pem = readPemFromStdin();
  if (!pem) {
    return;
  }
  std::optional<Certificate> certificate = parseProxyCaCertificate(*pem);
  if (!certificate) {
    printJson({{"ok", false}, {"error", std::string("certificate is not the Tarvel proxy CA")}});
    return;
  }
  const security::Status status =
      remove ? security::removeAdminTrustSettings(*certificate) : security::setAdminTrustSettings(*certificate);
  const std::string message = security::errorMessage(status).value_or("OSStatus " + std::to_string(status));
  printJson({{"ok", true}, {"status", std::int64_t{status}}, {"message", message}});
}

void clientSmStatus() {
  printJson({{"ok", true}, {"bundle", sm::mainBundlePath()}, {"status", statusName(daemonService().status())}});
}

void clientRegister() {
  const sm::DaemonService service = daemonService();
  JsonObject line{{"bundle", sm::mainBundlePath()}};
  const std::optional<std::string> failure = service.registerService();
  const sm::ServiceStatus status = service.status();
  const bool ok = status == sm::kEnabled || status == sm::kRequiresApproval;
  line["ok"] = ok;
  if (failure && !ok) {
    line["error"] = *failure;
  }
  line["status"] = statusName(status);
  printJson(line);
}

void clientUnregister() {
  const sm::DaemonService service = daemonService();
  const std::optional<std::string> failure = service.unregisterService();
  JsonObject line{{"ok", !failure}};
  if (failure) {
    line["error"] = *failure;
  }
  line["status"] = statusName(service.status());
  printJson(line);
}

void clientLoginItems() {
  sm::DaemonService::openLoginItemsSettings();
  printJson({{"ok", true}});
}

}  // namespace certwarden
