// UserLimits: what the accepted connections of one service may hold, per user (the user id that
// the kernel names for the connecting process) and in all. The model is the system message
// bus's: a bound on each user's connections, on the connections of all users, and on the bytes
// of each user's incoming messages.
//  - Connections: a user holds at most kMaxConnectionsPerUser, all users together at most
//    kMaxConnections; a connection over either bound is refused as it is accepted, before its
//    peer is checked.
//  - Bytes: the messages of one user that are being received or handled announce together at
//    most kMaxBufferedBytesPerUser bytes. A message is reserved whole when its length has arrived;
//    one that does not fit waits, unread, until earlier messages of the same user are done. As
//    each user's budget holds the largest message, one message always fits, so a user's waiting
//    messages never wait on each other, and never on another user's.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/ipc_wire.hpp"

namespace certwarden::platform::ipc {

inline constexpr int kMaxConnectionsPerUser = 32;
inline constexpr int kMaxConnections = 512;
// kMaxBufferedBytesPerUser: four of the largest messages (about 16 MiB).
inline constexpr std::size_t kMaxBufferedBytesPerUser = 4 * std::size_t{kMaxBodyBytes};
static_assert(kMaxBufferedBytesPerUser >= kMaxBodyBytes, "a user's budget must hold the largest message");

class UserLimits : public std::enable_shared_from_this<UserLimits> {
 public:
  // Slot: one admitted connection of `uid`; destroying it gives the place back.
  class Slot {
   public:
    Slot(std::shared_ptr<UserLimits> limits, uid_t uid) : limits_(std::move(limits)), uid_(uid) {}
    Slot(Slot&&) = default;
    Slot& operator=(Slot&&) = delete;
    ~Slot();

    uid_t uid() const { return uid_; }

   private:
    std::shared_ptr<UserLimits> limits_;  // empty once moved from
    uid_t uid_;
  };

  // admit: a place for a new connection of `uid`, or none when `uid` or the service is at its
  // bound.
  std::optional<Slot> admit(uid_t uid);

  // reserve: takes `bytes` from the budget of `uid`; false, taking nothing, when they do not fit.
  bool reserve(uid_t uid, std::size_t bytes);

  // release: gives back `bytes` that reserve took for `uid`.
  void release(uid_t uid, std::size_t bytes);

  // connections: how many places `uid` holds.
  int connections(uid_t uid) const;

 private:
  struct Usage {
    int connections = 0;
    std::size_t bytes = 0;  // reserved, at most kMaxBufferedBytesPerUser
  };

  void leave(uid_t uid);
  void forgetIfUnused(std::map<uid_t, Usage>::iterator it);

  mutable std::mutex mutex_;
  std::map<uid_t, Usage> users_;  // only users that hold a place or bytes
  int connections_ = 0;           // over all users, at most kMaxConnections
};

}  // namespace certwarden::platform::ipc
