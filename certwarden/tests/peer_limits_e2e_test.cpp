// What peers can cost the daemon: connections of peers that fail the code check cost no thread
// and no buffer and never hold up a client of the team; served connections are bounded and
// their buffers grow with the bytes that arrive; requests up to the client's PEM limit go
// through, and as many of them as a user may send at once keep the daemon small.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <future>
#include <thread>

#include "client.hpp"
#include "platform/ipc.hpp"
#include "platform/ipc_wire.hpp"
#include "support/e2e_fixture.hpp"
#include "support/test_certificates.hpp"

namespace certwarden::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace ipc = platform::ipc;

const std::string kVersionOne = "{\"available\":true,\"version\":1}\n";
const std::string kToolMissing = "{\"code\":127,\"ok\":true,\"stderr\":\"\\/usr\\/bin\\/security: ";

class PeerLimits : public E2eTest {
 protected:
  // timedStatus: a "status" run of the team's client, with how long it took.
  std::pair<std::string, Clock::duration> timedStatus() {
    const auto start = Clock::now();
    std::string out = client(CERTWARDEN_TEAM_A_BIN, {"status"});
    return {out, Clock::now() - start};
  }
};

TEST_F(PeerLimits, PeersThatFailTheCheckCostNothingAndNeverHoldUpAClient) {
  auto daemon = startDaemon(CERTWARDEN_TEAM_A_BIN);
  // Fewer descriptors and processes than the unsigned peer opens connections.
  const rlimit files{64, 64};
  const rlimit processes{30, 30};
  ASSERT_EQ(::prlimit(daemon->pid(), RLIMIT_NOFILE, &files, nullptr), 0);
  ASSERT_EQ(::prlimit(daemon->pid(), RLIMIT_NPROC, &processes, nullptr), 0);
  // Counted once the daemon has served a request, so that every thread of its own (and of a
  // sanitizer's runtime) has started.
  EXPECT_EQ(timedStatus().first, kVersionOne);
  const long threadsBefore = statusField(daemon->pid(), "Threads");

  // An unsigned peer opens 400 connections, announces 1 MiB on each and holds them.
  auto held = std::async(std::launch::async, [&] {
    return run(CERTWARDEN_ROGUE_PEER_BIN, {"hold", socketPath(), "400", "4000"});
  });
  std::this_thread::sleep_for(2s);

  EXPECT_LE(statusField(daemon->pid(), "Threads"), threadsBefore) << "threads for peers that failed the check";
  EXPECT_LT(statusField(daemon->pid(), "VmRSS"), 64 * 1024) << "memory for peers that failed the check";
  const auto [status, took] = timedStatus();
  EXPECT_EQ(status, kVersionOne);
  EXPECT_LT(took, 1s);

  const RunResult rogue = held.get();
  EXPECT_EQ(rogue.out, "held\n") << rogue.err;
  EXPECT_FALSE(daemon->waitForExit(0ms).has_value()) << "the daemon died";
  EXPECT_EQ(timedStatus().first, kVersionOne);
}

// openServed: a connection of this program (which carries the daemon's team), and whether the
// daemon accepted it.
std::pair<int, bool> openServed(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  pollfd entry{fd, POLLIN, 0};
  std::uint8_t byte = 0;
  const bool accepted = ::poll(&entry, 1, 5000) == 1 && ::recv(fd, &byte, 1, 0) == 1 && byte == ipc::kReadyByte;
  return {fd, accepted};
}

TEST_F(PeerLimits, ServedConnectionsAreBoundedAndGrowTheirBuffersWithTheBytesThatArrive) {
  auto daemon = startDaemon(CERTWARDEN_TEAM_A_BIN);
  std::vector<int> fds;
  int served = 0;
  for (int i = 0; i < ipc::kMaxConnectionsPerUser + 8; ++i) {
    auto [fd, accepted] = openServed(socketPath());
    fds.push_back(fd);
    if (accepted) {
      ++served;
      // The largest message a peer may announce, of which nothing follows.
      const std::uint32_t largest = ipc::kMaxBodyBytes;
      const std::uint8_t announce[4] = {static_cast<std::uint8_t>(largest >> 24),
                                        static_cast<std::uint8_t>(largest >> 16),
                                        static_cast<std::uint8_t>(largest >> 8), static_cast<std::uint8_t>(largest)};
      EXPECT_EQ(::send(fd, announce, sizeof announce, MSG_NOSIGNAL), 4);
    }
  }
  EXPECT_EQ(served, ipc::kMaxConnectionsPerUser);
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(statusField(daemon->pid(), "VmRSS"), 64 * 1024) << "buffers allocated for announced sizes";

  for (int fd : fds) {
    ::close(fd);
  }
  // The slots come back as the daemon sees the connections end.
  std::string status;
  for (int attempt = 0; attempt < 50 && status != kVersionOne; ++attempt) {
    std::this_thread::sleep_for(20ms);
    status = timedStatus().first;
  }
  EXPECT_EQ(status, kVersionOne);
}

TEST_F(PeerLimits, PemsUpToTheClientsLimitReachTheDaemon) {
  auto daemon = startDaemon(CERTWARDEN_TEAM_A_BIN);
  // Blank lines are dropped by the certificate check: only the size differs.
  const std::string largest = proxyCa().pem + std::string(kMaxPemBytes - proxyCa().pem.size(), '\n');
  const std::string imported = client(CERTWARDEN_TEAM_A_BIN, {"import"}, largest);
  EXPECT_TRUE(imported.starts_with(kToolMissing)) << imported;
  EXPECT_EQ(client(CERTWARDEN_TEAM_A_BIN, {"import"}, largest + "\n"),
            "{\"error\":\"the CA PEM on stdin is larger than 4 MiB\",\"ok\":false}\n");
  EXPECT_EQ(client(CERTWARDEN_TEAM_A_BIN, {"delete", "0123456789abcdef0123456789abcdef01234567"}, largest + "\n"),
            "{\"error\":\"the CA PEM on stdin is larger than 4 MiB\",\"ok\":false}\n");
}

// The daemon's memory stays a small multiple of what it has been sent: the peak resident size
// with a user's every connection carrying the largest request at once, both of a PEM that goes
// to the keychain command and of Base64 that decodes to no certificate. The sanitizers keep freed
// memory for a while, so the figure is checked in a plain build only.
TEST_F(PeerLimits, TheLargestRequestsOnEveryConnectionAtOnceKeepTheDaemonSmall) {
  auto daemon = startDaemon(CERTWARDEN_TEAM_A_BIN);
  const std::string padded = proxyCa().pem + std::string(kMaxPemBytes - proxyCa().pem.size(), '\n');
  const std::vector<std::pair<std::string, std::string>> requests{{"padded-proxy-ca.pem", padded},
                                                                  {"base64.pem", std::string(kMaxPemBytes, 'A')}};
  const std::string count = std::to_string(ipc::kMaxConnectionsPerUser);
  for (const auto& [name, pem] : requests) {
    SCOPED_TRACE(name);
    const std::string file = tmpPath() + "/" + name;
    std::ofstream(file, std::ios::binary) << pem;
    const auto start = Clock::now();
    const RunResult flood =
        run(CERTWARDEN_ROGUE_PEER_TEAM_A_BIN, {"flood", socketPath(), count, file}, RunOptions{"", false, 60s});
    EXPECT_EQ(flood.out, "answered " + count + " of " + count + "\n") << flood.err;
    std::cout << name << ": " << count << " requests of " << kMaxPemBytes << " bytes answered in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() << " ms\n";
  }
  const long peakKib = statusField(daemon->pid(), "VmHWM");
  std::cout << "daemon peak resident size: " << peakKib / 1024 << " MiB\n";
  RecordProperty("daemon_peak_rss_kib", std::to_string(peakKib));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "peak " << peakKib / 1024 << " MiB; checked in a plain build only";
#else
  EXPECT_LT(peakKib, 256 * 1024);
#endif
  EXPECT_EQ(timedStatus().first, kVersionOne);
}

}  // namespace
}  // namespace certwarden::test
