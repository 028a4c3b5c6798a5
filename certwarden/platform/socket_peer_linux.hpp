// The peer of a Unix-domain stream socket as the kernel reports it: the process that connected,
// pinned by a pidfd, and the sender of each piece of data received, from per-message
// credentials. Used by the interprocess channel (ipc_linux.cpp) only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "platform/code_identity.hpp"
#include "platform/unique_fd.hpp"

namespace certwarden::platform::ipc {

// PeerProcess: the process at the other end of a connection. `pidfd` refers to the process that
// connected (or accepted), so that a later process given the same pid is told apart.
struct PeerProcess {
  pid_t pid = 0;
  uid_t uid = 0;
  UniqueFd pidfd;

  // running: whether that process has not ended.
  bool running() const;
};

// peerProcessOf: the peer of connected socket `fd`, or none when the kernel cannot name it or
// it has already ended.
std::optional<PeerProcess> peerProcessOf(int fd);

// Namespaces: where a peer lives, as against this process: in the same pid and user
// namespaces, in another of either, or not known because this process may not inspect it.
enum class Namespaces { shared, other, cannotInspect };

// peerNamespaces: compares the pid and user namespaces of `peer` with this process's. Inside a
// user namespace that owns a pid namespace, its creator holds CAP_SYS_ADMIN over that pid
// namespace, and the kernel lets such a process write any pid of it into its credentials
// (SCM_CREDENTIALS): there a sender's pid is the sender's own word, not the kernel's.
Namespaces peerNamespaces(const PeerProcess& peer);

// enableSenderCredentials: asks the kernel to attach the sender's credentials to every piece of
// data that `fd` receives; set before any data can arrive.
bool enableSenderCredentials(int fd);

// hasQueuedInput: whether data is already waiting to be read on `fd`.
bool hasQueuedInput(int fd);

// Received: what one receive gave: the byte count (0 at the end of the stream, -1 on failure)
// and the pid of the process that sent those bytes (0 when the kernel names none).
struct Received {
  ssize_t size = -1;
  pid_t sender = 0;
};

// receive: one recvmsg of at most `size` bytes. The kernel never merges data of different
// senders into one receive, so `sender` holds for every byte.
Received receive(int fd, void* out, std::size_t size);

// installedServiceSatisfies: for a service process that this process may not inspect, whether
// the service published at `socketPath` by user `serviceUid` is of `requirement`'s team. It is
// when no one but root and that user can change the path: each directory on it is owned by one
// of them and writable by no one else (or sticky), and the socket is owned by that user; and
// the executable that the service names beside its socket (installedExecutablePath) is a
// trusted code file of that team (code_identity.hpp).
bool installedServiceSatisfies(const std::string& socketPath, uid_t serviceUid,
                               const code_identity::CodeRequirement& requirement);

// installedExecutablePath: the symbolic link beside the socket at `socketPath` through which a
// service names its executable.
std::string installedExecutablePath(const std::string& socketPath);

// publishInstalledExecutable: makes that link point at the running executable.
bool publishInstalledExecutable(const std::string& socketPath);

}  // namespace certwarden::platform::ipc
