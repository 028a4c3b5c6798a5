// rogue_peer: an unsigned program that tries to get a certwarden daemon to serve it. Each mode
// prints "served" when a "status" request got a reply and "refused" when the daemon closed the
// connection instead, followed by whatever the program it hands over to prints.
//
//   rogue_peer exec-after-connect SOCKET CLIENT
//       connects, keeps the socket in a forked child and execs CLIENT (a signed client, which
//       waits for its standard input); the child sends once the exec has happened.
//   rogue_peer write-then-exec SOCKET CLIENT
//       connects, sends at once, before the daemon has accepted it, and execs CLIENT; a forked
//       child that shares the socket waits for the answer.
//   rogue_peer hold SOCKET COUNT MILLISECONDS
//       opens COUNT connections, announces a 1 MiB message on each, prints "held" and keeps them
//       for MILLISECONDS.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc.hpp"
#include "platform/ipc_wire.hpp"

namespace {

namespace ipc = certwarden::platform::ipc;

int connectTo(const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(2);
  }
  return fd;
}

// readable: whether `fd` has something to read (or its end) within `millis`.
bool readable(int fd, int millis) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, millis) == 1;
}

std::vector<std::uint8_t> statusFrame() {
  return ipc::encodeFrame(ipc::WireMessage{1, 0, true, {{"verb", std::string("status")}}});
}

// verdict: reads what follows on `fd` until the reply or the end: "served" when more than the
// ready byte came, "refused" otherwise.
const char* verdict(int fd) {
  std::size_t got = 0;
  std::uint8_t buffer[256];
  while (readable(fd, 5000)) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
    if (got > 1) {
      return "served";
    }
  }
  return "refused";
}

// handOver: execs `client` "import" with its standard input coming from `input`.
[[noreturn]] void handOver(const char* client, int input) {
  ::dup2(input, STDIN_FILENO);
  ::execl(client, client, "import", static_cast<char*>(nullptr));
  std::perror("exec");
  std::_Exit(2);
}

int execAfterConnect(const char* path, const char* client, bool writeFirst) {
  int input[2];
  if (::pipe(input) != 0) {
    return 2;
  }
  const int fd = connectTo(path);
  const std::vector<std::uint8_t> frame = statusFrame();
  if (writeFirst) {
    // It fails when the daemon has already checked this program and closed the connection.
    (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  }
  const pid_t child = ::fork();
  if (child < 0) {
    return 2;
  }
  if (child > 0) {
    ::close(input[1]);
    handOver(client, input[0]);
  }
  ::close(input[0]);
  if (!writeFirst) {
    // Give the parent time to become the signed client, then speak for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (readable(fd, 5000)) {
      std::uint8_t ready = 0;
      if (::read(fd, &ready, 1) == 1) {
        (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      }
    }
  }
  std::printf("%s\n", verdict(fd));
  std::fflush(stdout);
  ::close(input[1]);  // the signed client reads its end and finishes
  return 0;
}

int hold(const char* path, int count, int millis) {
  std::vector<int> held;
  const std::uint8_t announce[4] = {0x00, 0x10, 0x00, 0x00};  // 1 MiB
  for (int i = 0; i < count; ++i) {
    const int fd = connectTo(path);
    if (::send(fd, announce, sizeof announce, MSG_NOSIGNAL) < 0) {
      // the daemon may already have closed it
    }
    held.push_back(fd);
  }
  std::printf("held\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(millis));
  for (int fd : held) {
    ::close(fd);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc == 4 && mode == "exec-after-connect") {
    return execAfterConnect(argv[2], argv[3], false);
  }
  if (argc == 4 && mode == "write-then-exec") {
    return execAfterConnect(argv[2], argv[3], true);
  }
  if (argc == 5 && mode == "hold") {
    return hold(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  }
  std::fprintf(stderr, "usage: rogue_peer exec-after-connect|write-then-exec SOCKET CLIENT | hold SOCKET N MS\n");
  return 2;
}
