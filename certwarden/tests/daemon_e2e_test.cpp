// The daemon and the client together: signing, the protocol end to end, refusals and malformed
// traffic.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "constants.hpp"
#include "platform/ipc.hpp"
#include "platform/ipc_wire.hpp"
#include "support/e2e_fixture.hpp"
#include "support/test_certificates.hpp"

namespace certwarden::test {
namespace {

namespace fs = std::filesystem;
namespace ipc = platform::ipc;

const std::string kVersionOne = "{\"available\":true,\"version\":1}\n";
const std::string kToolMissing = "{\"code\":127,\"ok\":true,\"stderr\":\"\\/usr\\/bin\\/security: ";

class Daemon : public E2eTest {};

TEST_F(Daemon, UnsignedDaemonRefusesToServe) {
  RunResult result = run(CERTWARDEN_UNSIGNED_BIN, {});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "certwarden: refusing to serve unsigned\n");
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(fs::exists(statePath("services"))) << "the service was published";
}

TEST_F(Daemon, SignedDaemonServesASignedClient) {
  auto daemon = startDaemon(CERTWARDEN_TEAM_A_BIN);
  EXPECT_EQ(client(CERTWARDEN_TEAM_A_BIN, {"status"}), kVersionOne);

  // /usr/bin/security is absent here: the command is tried, and its failure is the outcome.
  const std::string imported = client(CERTWARDEN_TEAM_A_BIN, {"import"}, proxyCa().pem);
  EXPECT_TRUE(imported.starts_with(kToolMissing)) << imported;
  EXPECT_TRUE(imported.ends_with("\"}\n")) << imported;
  EXPECT_TRUE(fs::is_empty(tmpPath())) << "the temporary PEM file was left behind";

  const std::string deleted =
      client(CERTWARDEN_TEAM_A_BIN, {"delete", "0123456789abcdef0123456789abcdef01234567"}, proxyCa().pem);
  EXPECT_TRUE(deleted.starts_with(kToolMissing)) << deleted;

  EXPECT_EQ(client(CERTWARDEN_TEAM_A_BIN, {"delete", "01:23"}, proxyCa().pem),
            "{\"error\":\"sha1 is not a 40-char hex fingerprint\",\"ok\":false}\n");
  EXPECT_EQ(client(CERTWARDEN_TEAM_A_BIN, {"import"}, otherCertificate().pem),
            "{\"error\":\"certificate is not the Tarvel proxy CA\",\"ok\":false}\n");
  // A NUL ends the PEM as the request carries it: only the text before it is checked.
  EXPECT_EQ(client(CERTWARDEN_TEAM_A_BIN, {"import"}, std::string("\0", 1) + proxyCa().pem),
            "{\"error\":\"certificate is not the Tarvel proxy CA\",\"ok\":false}\n");
}

TEST_F(Daemon, ImportWhoseTemporaryFileCannotBeWrittenIsRefused) {
  ::setenv("TMPDIR", (root_ / "missing").c_str(), 1);
  auto daemon = startDaemon(CERTWARDEN_TEAM_A_BIN);
  ::setenv("TMPDIR", tmpPath().c_str(), 1);
  EXPECT_EQ(client(CERTWARDEN_TEAM_A_BIN, {"import"}, proxyCa().pem), "{\"error\":\"helper refused\",\"ok\":false}\n");
}

TEST_F(Daemon, ClientsOfAnotherTeamAreRefused) {
  auto daemon = startDaemon(CERTWARDEN_TEAM_A_BIN);
  // A client of another team refuses the daemon before it sends anything.
  EXPECT_EQ(client(CERTWARDEN_TEAM_B_BIN, {"status"}), "{\"available\":false,\"reason\":\"Peer Forbidden\"}\n");
  // An unsigned client places no requirement; the daemon refuses it.
  EXPECT_EQ(client(CERTWARDEN_UNSIGNED_BIN, {"status"}),
            "{\"available\":false,\"reason\":\"Connection interrupted\"}\n");
  EXPECT_EQ(client(CERTWARDEN_UNSIGNED_BIN, {"import"}, proxyCa().pem),
            "{\"error\":\"Connection interrupted\",\"ok\":false}\n");
  EXPECT_EQ(client(CERTWARDEN_TEAM_A_BIN, {"status"}), kVersionOne);
}

TEST_F(Daemon, DaemonRefusesAPeerOfAnotherTeam) {
  // This test program carries the first team and places no requirement of its own: only the
  // daemon of the second team can refuse it.
  auto daemon = startDaemon(CERTWARDEN_TEAM_B_BIN);
  auto connection = ipc::Connection::toPrivilegedService(std::string(HelperConstants::machServiceName));
  bool sawError = false;
  connection->setEventHandler([&](const ipc::Object& event) { sawError = std::holds_alternative<ipc::Error>(event); });
  connection->activate();
  ipc::Dictionary status;
  status.setString("verb", "status");
  const ipc::Object reply = connection->sendWithReplySync(status);
  ASSERT_TRUE(std::holds_alternative<ipc::Error>(reply));
  EXPECT_EQ(std::get<ipc::Error>(reply).description, "Connection interrupted");
  connection->cancel();
  EXPECT_TRUE(sawError);
  EXPECT_EQ(client(CERTWARDEN_TEAM_B_BIN, {"status"}), kVersionOne);
}

TEST_F(Daemon, PeersOnWhichTheRequirementCannotBePlacedAreCancelled) {
  // This team cannot be written in a requirement: the daemon cancels every peer, and the
  // client of the same team goes on without a requirement of its own.
  auto daemon = startDaemon(CERTWARDEN_TEAM_UNUSABLE_BIN);
  EXPECT_EQ(client(CERTWARDEN_TEAM_UNUSABLE_BIN, {"status"}),
            "{\"available\":false,\"reason\":\"Connection interrupted\"}\n");
}

// rawConnection: a socket to the daemon that speaks no protocol of its own.
int rawConnection(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// closedByPeer: whether the daemon closed `fd` after `bytes` were written to it.
bool closedByPeer(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  const int fd = rawConnection(path);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::uint8_t byte = 0;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 1);  // accepted: the client may speak now
  EXPECT_EQ(byte, ipc::kReadyByte);
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  const ssize_t got = ::recv(fd, &byte, 1, 0);
  ::close(fd);
  return got == 0;
}

TEST_F(Daemon, MalformedMessagesCloseThatPeerOnly) {
  auto daemon = startDaemon(CERTWARDEN_TEAM_A_BIN);
  ipc::WireMessage status{1, 0, true, {{"verb", std::string("status")}}};
  std::vector<std::uint8_t> trailingByte = ipc::encodeFrame(status);
  trailingByte[3] += 1;
  trailingByte.push_back(0);
  const std::vector<std::vector<std::uint8_t>> malformed{
      {0x00, 0x00, 0x00, 0x03, 0xff, 0xff, 0xff},  // a body too short for its header
      {0xff, 0xff, 0xff, 0xff},                    // a length over the ceiling
      trailingByte,
  };
  for (const auto& bytes : malformed) {
    EXPECT_TRUE(closedByPeer(socketPath(), bytes));
  }
  EXPECT_EQ(client(CERTWARDEN_TEAM_A_BIN, {"status"}), kVersionOne);
  EXPECT_FALSE(daemon->waitForExit(std::chrono::milliseconds(0)).has_value()) << "the daemon died";
}

TEST_F(Daemon, AnswersAPeerOfItsTeamOverTheChannel) {
  // This test program carries the daemon's team, so it can send requests the client never sends.
  auto daemon = startDaemon(CERTWARDEN_TEAM_A_BIN);
  auto connection = ipc::Connection::toPrivilegedService(std::string(HelperConstants::machServiceName));
  ASSERT_EQ(connection->setPeerRequirement(
                "anchor apple generic and certificate leaf[subject.OU] = \"" CERTWARDEN_TEST_TEAM_A "\""),
            0);
  connection->setEventHandler([](const ipc::Object&) {});
  connection->activate();

  ipc::Dictionary request;
  request.setInt64("verb", 1);
  ipc::Object reply = connection->sendWithReplySync(request);
  ASSERT_TRUE(std::holds_alternative<ipc::Dictionary>(reply));
  EXPECT_EQ(std::get<ipc::Dictionary>(reply).getString("error"), "missing verb");

  ipc::Dictionary status;
  status.setString("verb", "status");
  status.setString("pem", "ignored");
  reply = connection->sendWithReplySync(status);
  ASSERT_TRUE(std::holds_alternative<ipc::Dictionary>(reply));
  EXPECT_TRUE(std::get<ipc::Dictionary>(reply).getBool("ok"));
  EXPECT_EQ(std::get<ipc::Dictionary>(reply).getInt64("version"), 1);
  connection->cancel();

  auto wrongTeam = ipc::Connection::toPrivilegedService(std::string(HelperConstants::machServiceName));
  wrongTeam->setPeerRequirement("anchor apple generic and certificate leaf[subject.OU] = \"OTHER\"");
  wrongTeam->setEventHandler([](const ipc::Object&) {});
  wrongTeam->activate();
  reply = wrongTeam->sendWithReplySync(status);
  ASSERT_TRUE(std::holds_alternative<ipc::Error>(reply));
  EXPECT_EQ(std::get<ipc::Error>(reply).description, "Peer Forbidden");
  wrongTeam->cancel();
}

}  // namespace
}  // namespace certwarden::test
