// borrowed_socket: speaks on the connection of a genuine client, as a process of the client's
// own user would that has made a user namespace owning a pid namespace (unshare -Urpf) and runs
// as root inside it, where it may name any pid of that namespace as the sender of its messages.
//
//   borrowed_socket CLIENT forged|own
//       starts CLIENT "status" under a seccomp filter that parks its recvmsg (a user
//       notification that is never answered) and fails its shutdown, so that the client
//       connects and is checked by the daemon but never reads nor lets go. Then it takes the client's socket with
//       pidfd_getfd (no tracer is attached), reads the ready byte and sends a "status" request
//       with SCM_CREDENTIALS naming the client's pid ("forged") or with its own ("own"). Prints
//       "served" when a reply came and "refused" when the connection ended (or nothing came)
//       instead; "unsupported" when the kernel lacks a call it needs.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ipc.hpp"
#include "platform/ipc_wire.hpp"

namespace {

namespace ipc = certwarden::platform::ipc;

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "borrowed_socket: unknown architecture"
#endif

// parkClient: installs the filter and gives its notification descriptor; -1 on failure.
int parkClient() {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_recvmsg, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_shutdown, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return -1;
  }
  return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
}

bool sendDescriptor(int channel, int fd) {
  char byte = 0;
  iovec part{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return ::sendmsg(channel, &message, 0) == 1;
}

int receiveDescriptor(int channel) {
  char byte = 0;
  iovec part{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (::recvmsg(channel, &message, 0) != 1) {
    return -1;
  }
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  int fd = -1;
  if (header != nullptr && header->cmsg_type == SCM_RIGHTS) {
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  }
  return fd;
}

bool readable(int fd, int millis) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, millis) == 1;
}

// sendAs: sends `frame` on `fd`, with credentials naming `pid` when it is not 0.
bool sendAs(int fd, const std::vector<std::uint8_t>& frame, pid_t pid) {
  iovec part{const_cast<std::uint8_t*>(frame.data()), frame.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (pid != 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_CREDENTIALS;
    header->cmsg_len = CMSG_LEN(sizeof(ucred));
    const ucred credentials{pid, ::getuid(), ::getgid()};
    std::memcpy(CMSG_DATA(header), &credentials, sizeof credentials);
  }
  return ::sendmsg(fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

// speak: what the daemon does with a "status" request sent on the borrowed socket.
const char* speak(int socket, pid_t client, bool forged) {
  std::uint8_t ready = 0;
  if (!readable(socket, 5000) || ::recv(socket, &ready, 1, 0) != 1 || ready != ipc::kReadyByte) {
    return "refused";
  }
  const std::vector<std::uint8_t> frame =
      ipc::encodeFrame(ipc::WireMessage{1, 0, true, {{"verb", std::string("status")}}});
  if (!sendAs(socket, frame, forged ? client : 0)) {
    return "refused";
  }
  std::uint8_t byte = 0;
  return readable(socket, 5000) && ::recv(socket, &byte, 1, 0) == 1 ? "served" : "refused";
}

int borrow(const char* client, bool forged) {
  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
    return 2;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    const int listener = parkClient();
    if (listener < 0 || !sendDescriptor(channel[1], listener)) {
      ::_exit(3);
    }
    ::close(listener);
    ::execl(client, client, "status", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(channel[1]);
  const int listener = receiveDescriptor(channel[0]);
  const char* verdict = "unsupported";
  if (listener >= 0) {
    // The first recvmsg of the client is its wait for the ready byte, on its connected socket.
    seccomp_notif notification{};
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &notification) == 0 && pidfd >= 0) {
      const int socket =
          static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, static_cast<int>(notification.data.args[0]), 0));
      verdict = socket >= 0 ? speak(socket, child, forged) : "unsupported";
    }
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::printf("%s\n", verdict);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[2] : "";
  if (mode != "forged" && mode != "own") {
    std::fprintf(stderr, "usage: borrowed_socket CLIENT forged|own\n");
    return 2;
  }
  return borrow(argv[1], mode == "forged");
}
