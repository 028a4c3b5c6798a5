// makeCommandPipe on POSIX systems without pipe2: pipe, then close-on-exec on each end. A spawn
// by another thread in between may give a command copies of the ends; the reader's stream then
// ends when that command has ended too. The output is never wrong, only later.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <utility>

#include "platform/command_pipe.hpp"

namespace certwarden::platform {

bool makeCommandPipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  std::array<int, 2> fds{};
  if (::pipe(fds.data()) != 0) {
    return false;
  }
  UniqueFd read(fds[0]);
  UniqueFd write(fds[1]);
  if (::fcntl(read.get(), F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(write.get(), F_SETFD, FD_CLOEXEC) != 0) {
    return false;
  }
  readEnd = std::move(read);
  writeEnd = std::move(write);
  return true;
}

}  // namespace certwarden::platform
