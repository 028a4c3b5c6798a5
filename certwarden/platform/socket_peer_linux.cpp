#include "platform/socket_peer_linux.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/files.hpp"

namespace certwarden::platform::ipc {
namespace {

// SO_PEERPIDFD (Linux 6.5): a pidfd of the process that connected, taken by the kernel at
// connect time. Older C library headers lack the constant.
#ifndef SO_PEERPIDFD
constexpr int SO_PEERPIDFD = 77;
#endif

constexpr std::string_view kInstalledExecutableSuffix = ".executable";

// protectedDirectory: a directory that only root and `owner` can change entries of.
bool protectedDirectory(const struct stat& info, uid_t owner) {
  const bool othersMayWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // In a sticky directory others may add entries but not rename or remove those of its owners;
  // the next component of the path is checked for its own owner.
  return S_ISDIR(info.st_mode) && (info.st_uid == 0 || info.st_uid == owner) &&
         (!othersMayWrite || (info.st_mode & S_ISVTX) != 0);
}

// pathProtected: whether every directory from the root down to the parent of `path` is
// protected for `owner`.
bool pathProtected(const std::string& path, uid_t owner) {
  if (!path.starts_with('/')) {
    return false;
  }
  for (std::size_t slash = 0; slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string directory = slash == 0 ? "/" : path.substr(0, slash);
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0 || !protectedDirectory(info, owner)) {
      return false;
    }
    if (path.find('/', slash + 1) == std::string::npos) {
      break;
    }
  }
  return true;
}

}  // namespace

bool PeerProcess::running() const {
  pollfd entry{pidfd.get(), POLLIN, 0};
  return pidfd && ::poll(&entry, 1, 0) == 0;
}

std::optional<PeerProcess> peerProcessOf(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.pid <= 0) {
    return std::nullopt;
  }
  PeerProcess peer{credentials.pid, credentials.uid, UniqueFd()};
  int pidfd = -1;
  size = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0) {
    peer.pidfd.reset(pidfd);
  } else if (errno == ENOPROTOOPT) {
    // Before Linux 6.5: a pidfd taken now. Should the peer have ended and its pid been given
    // to another process in between, the credentials of that process's messages would have
    // to name the pid; only its own do, and it never held this socket.
    peer.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, credentials.pid, 0)));
  }
  if (!peer.running()) {
    return std::nullopt;
  }
  return peer;
}

Namespaces peerNamespaces(const PeerProcess& peer) {
  const std::string path = "/proc/" + std::to_string(peer.pid);
  UniqueFd directory(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Opened while the pinned process still runs, the directory is that process's.
  if (!directory || !peer.running()) {
    return Namespaces::other;
  }
  for (const char* name : {"ns/pid", "ns/user"}) {
    struct stat own {};
    struct stat theirs {};
    if (::stat((std::string("/proc/self/") + name).c_str(), &own) != 0) {
      return Namespaces::other;
    }
    if (::fstatat(directory.get(), name, &theirs, 0) != 0) {
      return errno == EACCES || errno == EPERM ? Namespaces::cannotInspect : Namespaces::other;
    }
    if (own.st_dev != theirs.st_dev || own.st_ino != theirs.st_ino) {
      return Namespaces::other;
    }
  }
  return Namespaces::shared;
}

bool enableSenderCredentials(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
}

bool hasQueuedInput(int fd) {
  int queued = 0;
  return ::ioctl(fd, FIONREAD, &queued) != 0 || queued != 0;
}

Received receive(int fd, void* out, std::size_t size) {
  iovec part{out, size};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred))> control{};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  Received result;
  do {
    result.size = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
  } while (result.size < 0 && errno == EINTR);
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
        header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred credentials{};
      std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
      result.sender = credentials.pid;
    }
  }
  return result;
}

std::string installedExecutablePath(const std::string& socketPath) {
  return socketPath + std::string(kInstalledExecutableSuffix);
}

bool publishInstalledExecutable(const std::string& socketPath) {
  std::optional<std::string> executable = files::executablePath();
  const std::string link = installedExecutablePath(socketPath);
  const std::string staging = link + ".new";
  ::unlink(staging.c_str());
  if (!executable || ::symlink(executable->c_str(), staging.c_str()) != 0) {
    return false;
  }
  if (::rename(staging.c_str(), link.c_str()) != 0) {
    ::unlink(staging.c_str());
    return false;
  }
  return true;
}

bool installedServiceSatisfies(const std::string& socketPath, uid_t serviceUid,
                               const code_identity::CodeRequirement& requirement) {
  const std::string link = installedExecutablePath(socketPath);
  struct stat socketInfo {};
  struct stat linkInfo {};
  if (!pathProtected(socketPath, serviceUid) || ::lstat(socketPath.c_str(), &socketInfo) != 0 ||
      !S_ISSOCK(socketInfo.st_mode) || socketInfo.st_uid != serviceUid || ::lstat(link.c_str(), &linkInfo) != 0 ||
      !S_ISLNK(linkInfo.st_mode) || (linkInfo.st_uid != 0 && linkInfo.st_uid != serviceUid)) {
    return false;
  }
  // The link may lead anywhere: what counts is the owner and mode of the file it opens.
  UniqueFd executable(::open(link.c_str(), O_RDONLY | O_CLOEXEC));
  return executable && code_identity::fileSatisfies(executable.get(), serviceUid, requirement);
}

}  // namespace certwarden::platform::ipc
