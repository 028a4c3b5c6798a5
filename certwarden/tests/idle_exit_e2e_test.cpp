// The daemon's idle exit, on a test-only build whose countdown is CERTWARDEN_SHORT_IDLE_MS
// instead of 120 s.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "constants.hpp"
#include "platform/ipc.hpp"
#include "support/e2e_fixture.hpp"

namespace certwarden::test {
namespace {

namespace ipc = platform::ipc;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kIdle{CERTWARDEN_SHORT_IDLE_MS};

class IdleExit : public E2eTest {
 protected:
  // keepBusy: does `step` every kIdle / 4 for `span`; the daemon must still run at the end.
  // Gives the time at which the last step ended.
  Clock::time_point keepBusy(RunningProcess& daemon, std::chrono::milliseconds span,
                             const std::function<void()>& step) {
    const auto end = Clock::now() + span;
    Clock::time_point lastStep;
    while (Clock::now() < end) {
      step();
      lastStep = Clock::now();
      std::this_thread::sleep_for(kIdle / 4);
    }
    EXPECT_FALSE(daemon.waitForExit(0ms).has_value()) << "the daemon exited while busy";
    return lastStep;
  }

  static std::shared_ptr<ipc::Connection> connect() {
    auto connection = ipc::Connection::toPrivilegedService(std::string(HelperConstants::machServiceName));
    connection->setEventHandler([](const ipc::Object&) {});
    connection->activate();
    return connection;
  }
};

TEST_F(IdleExit, NeverContactedDaemonExitsWithStatusZero) {
  const auto started = Clock::now();
  auto daemon = startDaemon(CERTWARDEN_SHORT_IDLE_BIN);
  EXPECT_EQ(daemon->waitForExit(kIdle * 10), 0);
  EXPECT_GE(Clock::now() - started, kIdle - 50ms);
}

TEST_F(IdleExit, NewConnectionsAndTheirErrorsDoNotRestartTheCountdown) {
  const auto started = Clock::now();
  auto daemon = startDaemon(CERTWARDEN_SHORT_IDLE_BIN);
  auto idle = connect();  // connected and silent throughout
  std::optional<int> status;
  while (!status && Clock::now() - started < kIdle * 5) {
    connect()->cancel();  // a new connection, then its error event
    status = daemon->waitForExit(kIdle / 10);
  }
  EXPECT_EQ(status, 0);
  EXPECT_LT(Clock::now() - started, kIdle * 3);
  idle->cancel();
}

TEST_F(IdleExit, EveryDictionaryRestartsTheCountdown) {
  auto daemon = startDaemon(CERTWARDEN_SHORT_IDLE_BIN);
  ipc::Dictionary status;
  status.setString("verb", "status");
  ipc::Dictionary unknown;
  unknown.setString("verb", "unknown");
  const auto span = kIdle * 3 / 2;

  // Each kind of dictionary alone keeps the daemon alive for longer than its countdown.
  keepBusy(*daemon, span, [&] {
    auto connection = connect();
    connection->send(status);  // no reply expected
    connection->cancel();
  });
  keepBusy(*daemon, span, [&] {
    auto connection = connect();
    EXPECT_EQ(std::get<ipc::Dictionary>(connection->sendWithReplySync({})).getString("error"), "missing verb");
    connection->cancel();
  });
  const auto lastRequest = keepBusy(*daemon, span, [&] {
    auto connection = connect();
    EXPECT_EQ(std::get<ipc::Dictionary>(connection->sendWithReplySync(unknown)).getString("error"), "unknown verb");
    connection->cancel();
  });

  EXPECT_EQ(daemon->waitForExit(kIdle * 10), 0);
  EXPECT_GE(Clock::now() - lastRequest, kIdle - 50ms);
}

}  // namespace
}  // namespace certwarden::test
