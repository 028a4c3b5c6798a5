// Service management: registration of the daemon's launch job, found by the name of its
// property list inside the bundle.
//
// The bundle is the directory of the running executable; a job's property list must be at
// <bundle>/Contents/Library/LaunchDaemons/<plist name>. The registration state of a job is kept
// in stateDirectory()/service-management/<plist name> as its status value in decimal; a
// person's approval in the Login Items settings turns "2" (awaiting approval) into "1".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace certwarden::platform::service_management {

// ServiceStatus: the status value of a job.
using ServiceStatus = std::int64_t;
inline constexpr ServiceStatus kNotRegistered = 0;
inline constexpr ServiceStatus kEnabled = 1;
inline constexpr ServiceStatus kRequiresApproval = 2;
inline constexpr ServiceStatus kNotFound = 3;

// mainBundlePath: the directory of the running executable.
std::string mainBundlePath();

// DaemonService: the launch job of one daemon property list of the main bundle.
class DaemonService {
 public:
  static DaemonService withPlistName(std::string plistName);

  // status: kNotFound when the property list is missing from the bundle, else the stored
  // status value (kNotRegistered when none is stored).
  ServiceStatus status() const;

  // registerService: registers the job; it then awaits approval. Gives the error's
  // description when the call fails, including for a job that is already registered.
  std::optional<std::string> registerService() const;

  // unregisterService: removes the job's registration; gives the error's description when the
  // call fails, including for a job that is not registered.
  std::optional<std::string> unregisterService() const;

  // openLoginItemsSettings: opens the place where a person approves jobs. This machine has no
  // such settings window, so it does nothing.
  static void openLoginItemsSettings();

 private:
  explicit DaemonService(std::string plistName) : plistName_(std::move(plistName)) {}
  bool plistPresent() const;
  std::string statePath() const;

  std::string plistName_;
};

}  // namespace certwarden::platform::service_management
