// The privileged daemon mode: runDaemon, and IdleExit, its idle countdown.
#pragma once

#include <chrono>
#include <memory>

#include "platform/dispatch.hpp"

namespace certwarden {

// IdleExit: the daemon's idle countdown. Each reset() restarts it; when it runs out the process
// exits with status 0, also while a request is being handled.
class IdleExit {
 public:
  // kInterval: how long the daemon stays without a request dictionary before it exits.
  static constexpr std::chrono::milliseconds kInterval{std::chrono::seconds(120)};

  // IdleExit: `interval` is kInterval except in a test-only build of the program.
  explicit IdleExit(std::chrono::milliseconds interval = kInterval);
  IdleExit(const IdleExit&) = delete;
  IdleExit& operator=(const IdleExit&) = delete;

  // reset: cancels the running countdown and arms a new one; returns once it is armed. Not to be
  // called from `queue`.
  void reset();

 private:
  // queue: serial, labelled machServiceName + ".idle"; the only place where `timer` is touched
  // and where the timer fires, so a restart and an expiry never overlap.
  platform::dispatch::SerialQueue queue;
  // timer: the countdown armed by the latest reset(); empty before the first.
  std::unique_ptr<platform::dispatch::OneShotTimer> timer;
  const std::chrono::milliseconds interval;
};

// kRefusalLine: written to standard error by a daemon whose own code has no team identifier.
inline constexpr const char* kRefusalLine = "certwarden: refusing to serve unsigned\n";

// runDaemon: refuses to serve (exit status 1) when the running code carries no team identifier;
// otherwise starts the idle countdown, serves peers of its own team on machServiceName and exits
// with status 0 once no request dictionary came for `idleInterval`. Never returns.
[[noreturn]] void runDaemon(std::chrono::milliseconds idleInterval = IdleExit::kInterval);

}  // namespace certwarden
