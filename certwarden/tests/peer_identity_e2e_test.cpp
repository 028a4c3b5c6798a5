// Which peers a daemon running as root serves: each kind of peer, run by an ordinary user
// (nobody) where the test runs as root, through the real programs. Rows that need root to switch
// users or to choose a pid are skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <thread>

#include "platform/ipc.hpp"
#include "platform/ipc_wire.hpp"
#include "support/e2e_fixture.hpp"
#include "support/test_certificates.hpp"

namespace certwarden::test {
namespace {

namespace fs = std::filesystem;
namespace ipc = platform::ipc;

constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUser = 65533;  // a second ordinary user, without an account
const std::string kVersionOne = "{\"available\":true,\"version\":1}\n";
const std::string kInterrupted = "{\"available\":false,\"reason\":\"Connection interrupted\"}\n";
const std::string kToolMissing = "{\"code\":127,\"ok\":true,\"stderr\":\"\\/usr\\/bin\\/security: ";
const std::string kRefusedThenEmptyImport = "refused\n{\"error\":\"expected the CA PEM on stdin\",\"ok\":false}\n";

class PeerIdentity : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: the rows run peers as another user against a root daemon";
    }
    // The ordinary user reaches the socket and the programs through the test's directory.
    ::chmod(root_.path().c_str(), 0755);
    ::mkdir((root_ / "bin").c_str(), 0755);
    ::mkdir((root_ / "user").c_str(), 0755);
  }

  // installed: a root-owned copy of `binary`, as a package would install it.
  std::string installed(const std::string& binary) {
    const std::string copy = root_ / ("bin/" + fs::path(binary).filename().string());
    fs::copy_file(binary, copy, fs::copy_options::overwrite_existing);
    ::chmod(copy.c_str(), 0755);
    return copy;
  }

  // userOwned: a copy of `file` that the ordinary user owns, as one the user made.
  std::string userOwned(const std::string& file, const std::string& name) {
    const std::string copy = root_ / ("user/" + name);
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
    EXPECT_EQ(::chown(copy.c_str(), kNobody, kNobody), 0);
    ::chmod(copy.c_str(), 0755);
    return copy;
  }

  // asUser: one run of `command` as the ordinary user `uid`, with `environment` added; its output.
  std::string asUser(const std::vector<std::string>& command, const std::string& input = "",
                     const std::vector<std::string>& environment = {}, uid_t uid = kNobody) {
    RunResult result = runAsUser(command, input, environment, uid);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    return result.out;
  }

  static RunResult runAsUser(const std::vector<std::string>& command, const std::string& input = "",
                             const std::vector<std::string>& environment = {}, uid_t uid = kNobody) {
    std::vector<std::string> arguments{"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                       "--clear-groups", "/usr/bin/env"};
    arguments.insert(arguments.end(), environment.begin(), environment.end());
    arguments.insert(arguments.end(), command.begin(), command.end());
    return run("/usr/bin/setpriv", arguments, RunOptions{input, false, std::chrono::seconds(15)});
  }
};

struct PeerRow {
  std::string name;
  std::function<std::string()> run;
  std::string expected;
  bool prefixOnly = false;  // `expected` is the start of the output
};

TEST_F(PeerIdentity, RootDaemonServesItsTeamRunByAnyUserAndNoOtherCode) {
  // The daemon runs from its installed copy too: the client of the ordinary user checks the
  // daemon's executable, which it could not read inside a build tree private to root.
  const std::string teamA = installed(CERTWARDEN_TEAM_A_BIN);
  auto daemon = startDaemon(teamA);
  const std::string teamB = installed(CERTWARDEN_TEAM_B_BIN);
  const std::string unsignedCopy = installed(CERTWARDEN_UNSIGNED_BIN);
  const std::string rogue = installed(CERTWARDEN_ROGUE_PEER_BIN);
  const std::string borrowed = installed(CERTWARDEN_BORROWED_SOCKET_BIN);
  const std::string forged = userOwned(CERTWARDEN_TEAM_A_BIN, "forged");  // the team's stamp, copied
  const std::string injected = userOwned(CERTWARDEN_INJECTED_LIB, "libinjected.so");
  const char* asanOptions = std::getenv("ASAN_OPTIONS");
  const std::string preload = "LD_PRELOAD=" + injected;
  // A preloaded library comes before the sanitizer runtime in a sanitizer build.
  const std::string linkOrder =
      "ASAN_OPTIONS=" + std::string(asanOptions != nullptr ? asanOptions : "") + ":verify_asan_link_order=0";
  const std::string sha1 = "0123456789abcdef0123456789abcdef01234567";

  std::vector<PeerRow> rows{
      {"same team, ordinary user: status",
       [&] {
         return asUser({teamA, "status"});
       },
       kVersionOne},
      {"same team, ordinary user: import",
       [&] {
         return asUser({teamA, "import"}, proxyCa().pem);
       },
       kToolMissing, true},
      {"same team, ordinary user: delete",
       [&] {
         return asUser({teamA, "delete", sha1}, proxyCa().pem);
       },
       kToolMissing, true},
      {"same team, root", [&] { return client(teamA, {"status"}); }, kVersionOne},
      {"other team: refused by the client",
       [&] {
         return asUser({teamB, "status"});
       },
       "{\"available\":false,\"reason\":\"Peer Forbidden\"}\n"},
      {"unsigned",
       [&] {
         return asUser({unsignedCopy, "status"});
       },
       kInterrupted},
      {"forged stamp on a user-owned copy",
       [&] {
         return asUser({forged, "status"});
       },
       kInterrupted},
      {"LD_PRELOAD of a user-owned library into the signed client",
       [&] {
         return asUser({teamA, "status"}, "", {preload, linkOrder});
       },
       kInterrupted},
      {"exec of the signed client after connect, a forked child speaking",
       [&] {
         return asUser({rogue, "exec-after-connect", socketPath(), teamA});
       },
       kRefusedThenEmptyImport},
      {"sent before being accepted, then exec of the signed client",
       [&] {
         return asUser({rogue, "write-then-exec", socketPath(), teamA});
       },
       kRefusedThenEmptyImport},
  };
  // Inside a user namespace of its own that owns a pid namespace, the ordinary user may name
  // any pid of that namespace as a sender: also the pid of a genuine client whose socket it took.
  if (runAsUser({"/usr/bin/unshare", "-Urpf", "/bin/true"}).exitStatus == 0) {
    rows.push_back({"borrowed socket of a signed client in the user's own namespaces, forged credentials",
                    [&] {
                      return asUser({"/usr/bin/unshare", "-Urpf", borrowed, teamA, "forged"});
                    },
                    "refused\n"});
    rows.push_back({"borrowed socket of a signed client in the user's own namespaces, own credentials",
                    [&] {
                      return asUser({"/usr/bin/unshare", "-Urpf", borrowed, teamA, "own"});
                    },
                    "refused\n"});
  } else {
    std::cout << "[ SKIPPED  ] borrowed-socket rows: an ordinary user cannot make a user namespace here\n";
  }
  for (const PeerRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string output = row.run();
    if (row.prefixOnly) {
      EXPECT_TRUE(output.starts_with(row.expected)) << output;
    } else {
      EXPECT_EQ(output, row.expected);
    }
  }
  EXPECT_FALSE(daemon->waitForExit(std::chrono::milliseconds(0)).has_value()) << "the daemon died";
  EXPECT_EQ(client(teamA, {"status"}), kVersionOne);
}

// One user holding all it may (the most connections, half of them with a message begun) holds
// up no other user: the daemon spends no thread on a waiting connection, answers the second
// user at once, refuses the first user's connection over its bound, ends the begun messages
// that do not complete within the deadline and keeps the connections that wait between
// messages.
TEST_F(PeerIdentity, AUserHoldingAllItMayHoldsUpNoOtherUser) {
  using namespace std::chrono_literals;
  const std::string teamA = installed(CERTWARDEN_TEAM_A_BIN);
  auto daemon = startDaemon(teamA);
  const std::string occupier = installed(CERTWARDEN_ROGUE_PEER_TEAM_A_BIN);
  // Counted once the daemon has served a request, so that every thread of its own (and of a
  // sanitizer's runtime) has started.
  EXPECT_EQ(client(teamA, {"status"}), kVersionOne);
  const long threadsBefore = statusField(daemon->pid(), "Threads");

  const auto holdFor = std::chrono::duration_cast<std::chrono::milliseconds>(ipc::kMessageDeadline + 1500ms);
  const std::string tries = std::to_string(ipc::kMaxConnectionsPerUser + 8);
  auto occupying = std::async(std::launch::async, [&] {
    return runAsUser({occupier, "occupy", socketPath(), tries, std::to_string(holdFor.count())});
  });
  std::this_thread::sleep_for(1s);
  EXPECT_LE(statusField(daemon->pid(), "Threads"), threadsBefore) << "threads for connections that wait";

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(asUser({teamA, "status"}, "", {}, kOtherUser), kVersionOne);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::cout << "second user's status, the first holding all it may: " << took.count() << " ms\n";
  EXPECT_LT(took, 1s) << "the second user waited";
  EXPECT_EQ(asUser({teamA, "status"}), kInterrupted) << "a connection over the user's bound";

  const RunResult occupied = occupying.get();
  const int half = ipc::kMaxConnectionsPerUser / 2;
  EXPECT_EQ(occupied.out, "accepted " + std::to_string(ipc::kMaxConnectionsPerUser) + "\nbegun ended " +
                              std::to_string(half) + " of " + std::to_string(half) + ", idle open " +
                              std::to_string(half) + " of " + std::to_string(half) + "\n")
      << occupied.err;
  EXPECT_FALSE(daemon->waitForExit(0ms).has_value()) << "the daemon died";
  EXPECT_EQ(asUser({teamA, "status"}), kVersionOne);
}

// rawSocket and attach: a connection made by hand, so that one process can connect and another
// speak on it.
int rawSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool attach(int fd, const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// statusFrame: a "status" request, made before any fork.
const std::vector<std::uint8_t>& statusFrame() {
  static const std::vector<std::uint8_t> frame =
      ipc::encodeFrame(ipc::WireMessage{1, 0, true, {{"verb", std::string("status")}}});
  return frame;
}

// answered: sends a "status" request on `fd` and tells whether a reply came before the end.
bool answered(int fd) {
  const std::vector<std::uint8_t>& frame = statusFrame();
  if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
    return false;
  }
  pollfd entry{fd, POLLIN, 0};
  char byte = 0;
  return ::poll(&entry, 1, 5000) == 1 && ::recv(fd, &byte, 1, 0) == 1;
}

bool readReady(int fd) {
  pollfd entry{fd, POLLIN, 0};
  std::uint8_t byte = 0;
  return ::poll(&entry, 1, 5000) == 1 && ::recv(fd, &byte, 1, 0) == 1 && byte == ipc::kReadyByte;
}

// connectInChild: connects `fd` from a child process, which takes the ready byte and exits
// with 0 when it got it; gives the child's pid once it has been reaped.
pid_t connectInChild(int fd, const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(attach(fd, path) && readReady(fd) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the connecting child was not accepted";
  return child;
}

class PeerBinding : public E2eTest {};

TEST_F(PeerBinding, ASocketSpeaksOnlyForTheProcessThatConnected) {
  // This test program carries the daemon's team, so every process here passes the code check:
  // what is refused is a sender other than the connecting process.
  statusFrame();
  auto daemon = startDaemon(CERTWARDEN_TEAM_A_BIN);

  const int own = rawSocket();
  ASSERT_TRUE(attach(own, socketPath()));
  ASSERT_TRUE(readReady(own));
  EXPECT_TRUE(answered(own)) << "the connecting process itself is served";

  const int shared = rawSocket();
  ASSERT_TRUE(attach(shared, socketPath()));
  ASSERT_TRUE(readReady(shared));
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(answered(shared) ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a forked child was served";

  const int orphaned = rawSocket();
  connectInChild(orphaned, socketPath());
  EXPECT_FALSE(answered(orphaned)) << "a socket whose connecting process ended was served";
  for (int fd : {own, shared, orphaned}) {
    ::close(fd);
  }
}

TEST_F(PeerIdentity, ASignedClientGivenTheConnectingPidDoesNotSpeakForItsSocket) {
  statusFrame();
  auto daemon = startDaemon(CERTWARDEN_TEAM_A_BIN);
  const int fd = rawSocket();
  const pid_t connector = connectInChild(fd, socketPath());

  // The signed client is started with the pid of the process that connected and ended,
  // and waits for its standard input.
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  pid_t tid = connector;
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uint64_t>(&tid);
  args.set_tid_size = 1;
  const std::string teamA = CERTWARDEN_TEAM_A_BIN;
  const long cloned = ::syscall(SYS_clone3, &args, sizeof args);
  if (cloned == 0) {
    ::dup2(input[0], STDIN_FILENO);
    ::execl(teamA.c_str(), teamA.c_str(), "import", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(input[0]);
  if (cloned < 0) {
    ::close(input[1]);
    ::close(fd);
    GTEST_SKIP() << "cannot start a process with a chosen pid: " << std::strerror(errno);
  }
  ASSERT_EQ(cloned, connector);
  const std::string exe = "/proc/" + std::to_string(connector) + "/exe";
  for (int i = 0; i < 500 && fs::read_symlink(exe) != fs::path(teamA); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(fs::read_symlink(exe), fs::path(teamA)) << "the signed client does not hold the pid";

  EXPECT_FALSE(answered(fd)) << "the socket was served for the signed client that now has its pid";
  ::close(fd);
  ::close(input[1]);
  int status = 0;
  ::waitpid(connector, &status, 0);
}

}  // namespace
}  // namespace certwarden::test
