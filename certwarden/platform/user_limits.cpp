#include "platform/user_limits.hpp"

#include <cassert>

namespace certwarden::platform::ipc {

UserLimits::Slot::~Slot() {
  if (limits_) {
    limits_->leave(uid_);
  }
}

std::optional<UserLimits::Slot> UserLimits::admit(uid_t uid) {
  std::lock_guard lock(mutex_);
  Usage& usage = users_[uid];
  if (connections_ >= kMaxConnections || usage.connections >= kMaxConnectionsPerUser) {
    forgetIfUnused(users_.find(uid));
    return std::nullopt;
  }
  ++usage.connections;
  ++connections_;
  return Slot(shared_from_this(), uid);
}

void UserLimits::leave(uid_t uid) {
  std::lock_guard lock(mutex_);
  auto it = users_.find(uid);
  assert(it != users_.end() && it->second.connections > 0);
  --it->second.connections;
  --connections_;
  forgetIfUnused(it);
}

bool UserLimits::reserve(uid_t uid, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  Usage& usage = users_[uid];
  if (bytes > kMaxBufferedBytesPerUser - usage.bytes) {
    forgetIfUnused(users_.find(uid));
    return false;
  }
  usage.bytes += bytes;
  return true;
}

void UserLimits::release(uid_t uid, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  auto it = users_.find(uid);
  assert(it != users_.end() && it->second.bytes >= bytes);
  it->second.bytes -= bytes;
  forgetIfUnused(it);
}

int UserLimits::connections(uid_t uid) const {
  std::lock_guard lock(mutex_);
  auto it = users_.find(uid);
  return it == users_.end() ? 0 : it->second.connections;
}

void UserLimits::forgetIfUnused(std::map<uid_t, Usage>::iterator it) {
  if (it != users_.end() && it->second.connections == 0 && it->second.bytes == 0) {
    users_.erase(it);
  }
}

}  // namespace certwarden::platform::ipc
