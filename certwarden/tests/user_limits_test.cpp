// UserLimits: each user's connections and bytes are bounded on their own, and a place or bytes
// given back can be taken again.
#include "platform/user_limits.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace certwarden::platform::ipc {
namespace {

TEST(UserLimits, AUserAtItsConnectionBoundLeavesOtherUsersTheirs) {
  auto limits = std::make_shared<UserLimits>();
  std::vector<UserLimits::Slot> first;
  for (int i = 0; i < kMaxConnectionsPerUser; ++i) {
    std::optional<UserLimits::Slot> slot = limits->admit(1000);
    ASSERT_TRUE(slot.has_value()) << i;
    first.push_back(std::move(*slot));
  }
  EXPECT_FALSE(limits->admit(1000).has_value());
  EXPECT_TRUE(limits->admit(1001).has_value());
  EXPECT_EQ(limits->connections(1001), 0) << "a slot not kept gives its place back";

  first.pop_back();
  EXPECT_EQ(limits->connections(1000), kMaxConnectionsPerUser - 1);
  EXPECT_TRUE(limits->admit(1000).has_value());
}

TEST(UserLimits, AllUsersTogetherStayWithinTheServiceBound) {
  auto limits = std::make_shared<UserLimits>();
  std::vector<UserLimits::Slot> slots;
  for (uid_t uid = 0; slots.size() < static_cast<std::size_t>(kMaxConnections); ++uid) {
    for (int i = 0; i < kMaxConnectionsPerUser && slots.size() < static_cast<std::size_t>(kMaxConnections); ++i) {
      slots.push_back(std::move(*limits->admit(uid)));
    }
  }
  EXPECT_FALSE(limits->admit(60000).has_value());
  slots.clear();
  EXPECT_TRUE(limits->admit(60000).has_value());
}

TEST(UserLimits, BytesAreBoundedPerUserAndTheLargestMessageAlwaysFitsAlone) {
  auto limits = std::make_shared<UserLimits>();
  std::size_t taken = 0;
  while (limits->reserve(1000, kMaxBodyBytes)) {
    taken += kMaxBodyBytes;
  }
  EXPECT_LE(taken, kMaxBufferedBytesPerUser);
  EXPECT_GT(taken + kMaxBodyBytes, kMaxBufferedBytesPerUser);
  EXPECT_FALSE(limits->reserve(1000, kMaxBufferedBytesPerUser - taken + 1));
  EXPECT_TRUE(limits->reserve(1001, kMaxBodyBytes)) << "another user's budget is its own";

  limits->release(1000, kMaxBodyBytes);
  EXPECT_TRUE(limits->reserve(1000, kMaxBodyBytes));
  limits->release(1000, taken);
  EXPECT_TRUE(limits->reserve(1000, kMaxBufferedBytesPerUser));
}

}  // namespace
}  // namespace certwarden::platform::ipc
