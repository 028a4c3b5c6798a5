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
// A copy stamped with the daemon's team passes its code check, as any program of the team
// would; it has two more modes:
//   rogue_peer occupy SOCKET COUNT MILLISECONDS
//       opens COUNT connections and prints "accepted N" for those the daemon accepted; on every
//       second accepted one it begins a message of 64 KiB and sends 1 KiB of it, the others stay
//       idle. After MILLISECONDS it prints "begun ended B of M, idle open I of N": how many
//       begun ones the daemon has ended and how many idle ones it has kept.
//   rogue_peer flood SOCKET COUNT PEMFILE
//       opens COUNT connections and, once all are accepted, sends an "import" of PEMFILE on each
//       at the same time, reading the replies as they come; prints "answered A of COUNT".
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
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

// acceptedWithin: whether the daemon sent its ready byte on `fd` within `millis`.
bool acceptedWithin(int fd, int millis) {
  std::uint8_t byte = 0;
  return readable(fd, millis) && ::read(fd, &byte, 1) == 1 && byte == ipc::kReadyByte;
}

// closedByPeer: whether the other end of `fd` has closed it.
bool closedByPeer(int fd) {
  std::uint8_t byte = 0;
  return readable(fd, 0) && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

int occupy(const char* path, int count, int millis) {
  std::vector<int> idle;
  std::vector<int> begun;
  // The length (64 KiB, big-endian), then the first KiB of the body.
  std::vector<std::uint8_t> start{0x00, 0x01, 0x00, 0x00};
  start.resize(start.size() + 1024, 0);
  for (int i = 0; i < count; ++i) {
    const int fd = connectTo(path);
    if (!acceptedWithin(fd, 2000)) {
      ::close(fd);
      continue;
    }
    if (idle.size() > begun.size()) {
      (void)::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
      begun.push_back(fd);
    } else {
      idle.push_back(fd);
    }
  }
  std::printf("accepted %zu\n", idle.size() + begun.size());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(millis));
  std::size_t begunEnded = 0;
  std::size_t idleOpen = 0;
  for (int fd : begun) {
    begunEnded += closedByPeer(fd) ? 1 : 0;
  }
  for (int fd : idle) {
    idleOpen += closedByPeer(fd) ? 0 : 1;
  }
  std::printf("begun ended %zu of %zu, idle open %zu of %zu\n", begunEnded, begun.size(), idleOpen, idle.size());
  return 0;
}

// Flooded: one connection of flood(): how much of its request has gone out and of its reply
// has come in.
struct Flooded {
  int fd = -1;
  std::size_t sent = 0;
  std::vector<std::uint8_t> reply;  // the length prefix and as much of the body as came
  bool done = false;
};

bool replyComplete(const std::vector<std::uint8_t>& reply) {
  if (reply.size() < ipc::kLengthBytes) {
    return false;
  }
  const std::uint32_t length = ipc::decodeLength(std::span<const std::uint8_t, ipc::kLengthBytes>(reply.data(), 4));
  return reply.size() >= ipc::kLengthBytes + length;
}

int flood(const char* path, int count, const char* pemFile) {
  std::ifstream file(pemFile, std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::vector<std::uint8_t> frame =
      ipc::encodeFrame(ipc::WireMessage{1, 0, true, {{"verb", std::string("import")}, {"pem", pem}}});
  std::vector<Flooded> connections(static_cast<std::size_t>(count));
  for (Flooded& connection : connections) {
    // A connection of this user that has just ended may still hold its place for a moment.
    for (int attempt = 0; attempt < 20 && connection.fd < 0; ++attempt) {
      connection.fd = connectTo(path);
      if (!acceptedWithin(connection.fd, 5000)) {
        ::close(connection.fd);
        connection.fd = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (connection.fd < 0) {
      std::printf("refused\n");
      return 1;
    }
    ::fcntl(connection.fd, F_SETFL, O_NONBLOCK);
  }
  int answered = 0;
  std::vector<pollfd> entries(connections.size());
  for (;;) {
    for (std::size_t i = 0; i < connections.size(); ++i) {
      const Flooded& connection = connections[i];
      const bool sending = connection.sent < frame.size();
      entries[i] =
          pollfd{connection.done ? -1 : connection.fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    }
    if (answered == count || ::poll(entries.data(), entries.size(), 20000) <= 0) {
      break;
    }
    for (std::size_t i = 0; i < connections.size(); ++i) {
      Flooded& connection = connections[i];
      if ((entries[i].revents & POLLOUT) != 0) {
        const ssize_t wrote =
            ::send(connection.fd, frame.data() + connection.sent, frame.size() - connection.sent, MSG_NOSIGNAL);
        connection.sent += wrote > 0 ? static_cast<std::size_t>(wrote) : 0;
      }
      if ((entries[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        std::uint8_t buffer[4096];
        const ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, 0);
        if (got > 0) {
          connection.reply.insert(connection.reply.end(), buffer, buffer + got);
        }
        if (got == 0 || (got < 0 && errno != EAGAIN) || replyComplete(connection.reply)) {
          connection.done = true;
          answered += replyComplete(connection.reply) ? 1 : 0;
        }
      }
    }
  }
  std::printf("answered %d of %d\n", answered, count);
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
  if (argc == 5 && mode == "occupy") {
    return occupy(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  }
  if (argc == 5 && mode == "flood") {
    return flood(argv[2], std::atoi(argv[3]), argv[4]);
  }
  std::fprintf(stderr,
               "usage: rogue_peer exec-after-connect|write-then-exec SOCKET CLIENT | hold|occupy SOCKET N MS"
               " | flood SOCKET N PEMFILE\n");
  return 2;
}
