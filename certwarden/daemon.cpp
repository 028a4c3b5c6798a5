#include "daemon.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "constants.hpp"
#include "identity.hpp"
#include "platform/ipc.hpp"
#include "request_handler.hpp"

namespace certwarden {
namespace {

namespace ipc = platform::ipc;

// acceptPeer: places the requirement on a new peer and serves it; a peer on which the
// requirement cannot be placed is cancelled and never activated. Accepting does not restart the
// countdown.
void acceptPeer(const std::shared_ptr<ipc::Connection>& peer, const std::string& requirement,
                const std::shared_ptr<IdleExit>& idleExit) {
  if (peer->setPeerRequirement(requirement) != 0) {
    peer->cancel();
    return;
  }
  // The handler holds its peer; the peer lets go of the handler after its last event.
  peer->setEventHandler([idleExit, peer](const ipc::Object& event) {
    const auto* request = std::get_if<ipc::Dictionary>(&event);
    if (request == nullptr) {
      return;  // error events: no reply, no cancel, no restart
    }
    idleExit->reset();
    handleMessage(*request, *peer);
  });
  peer->activate();
}

}  // namespace

IdleExit::IdleExit(std::chrono::milliseconds interval)
    : queue(std::string(HelperConstants::machServiceName) + ".idle"), interval(interval) {}

void IdleExit::reset() {
  queue.sync([this] {
    if (timer) {
      timer->cancel();
    }
    auto next = std::make_unique<platform::dispatch::OneShotTimer>(queue, interval, [] { std::exit(0); });
    next->activate();
    timer = std::move(next);
  });
}

void runDaemon(std::chrono::milliseconds idleInterval) {
  const std::optional<std::string> team = selfTeamIdentifier();
  if (!team) {
    ssize_t ignored = ::write(STDERR_FILENO, kRefusalLine, std::strlen(kRefusalLine));
    (void)ignored;
    std::exit(1);
  }
  const std::string requirement = peerRequirement(*team);

  auto idleExit = std::make_shared<IdleExit>(idleInterval);
  idleExit->reset();

  std::shared_ptr<ipc::Listener> listener = ipc::Listener::forService(std::string(HelperConstants::machServiceName));
  listener->setEventHandler([requirement, idleExit](const ipc::Object& event) {
    if (const auto* peer = std::get_if<std::shared_ptr<ipc::Connection>>(&event)) {
      acceptPeer(*peer, requirement, idleExit);
    }
    // An error of the listener itself is ignored: the daemon idles until its countdown ends.
  });
  listener->activate();

  platform::dispatch::runMainLoop();
}

}  // namespace certwarden
