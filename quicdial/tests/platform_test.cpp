// Tests of the platform seam on a terminal (a pseudo-terminal here): the descriptor of its
// own that standard error's lines go through, and waiting for room on it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform.hpp"

namespace quicdial {
namespace {

// A terminal that the host shares with quicdial is opened anew, non-blocking for quicdial
// alone: a write that finds the terminal's queue full fails at once instead of waiting,
// while the host's descriptor stays blocking. poll_one sees the room come back once the
// other side reads.
TEST(PlatformTerminal, ReopenedTerminalNeverWaitsAndLeavesTheSharedOneBlocking) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int shared = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(shared, 0);

  const int own = platform::reopen_nonblocking(shared);
  ASSERT_GE(own, 0) << "no descriptor of its own on a terminal";
  struct stat a {};
  struct stat b {};
  ASSERT_EQ(::fstat(shared, &a), 0);
  ASSERT_EQ(::fstat(own, &b), 0);
  EXPECT_EQ(a.st_rdev, b.st_rdev) << "another device";
  EXPECT_TRUE(::fcntl(own, F_GETFL) & O_NONBLOCK);
  EXPECT_FALSE(::fcntl(shared, F_GETFL) & O_NONBLOCK) << "the shared description changed";

  EXPECT_EQ(platform::poll_one(own, POLLOUT, 1000) & POLLOUT, POLLOUT);
  const std::string chunk(1024, 'x');
  int errno_at_end = 0;
  for (int i = 0; i < 4096 && errno_at_end == 0; ++i) {
    if (::write(own, chunk.data(), chunk.size()) < 0) errno_at_end = errno;
  }
  EXPECT_TRUE(errno_at_end == EAGAIN || errno_at_end == EWOULDBLOCK) << "the terminal took 4 MiB, or " << errno_at_end;
  EXPECT_EQ(platform::poll_one(own, POLLOUT, 0), 0) << "room reported in a full terminal";

  char buf[65536];
  while (platform::poll_one(master, POLLIN, 50) & POLLIN) {
    if (::read(master, buf, sizeof buf) <= 0) break;
  }
  EXPECT_EQ(platform::poll_one(own, POLLOUT, 1000) & POLLOUT, POLLOUT) << "no room after the reader took all";
  ::close(own);
  ::close(shared);
  ::close(master);
}

}  // namespace
}  // namespace quicdial
