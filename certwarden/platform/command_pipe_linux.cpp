// makeCommandPipe on Linux: pipe2 marks both ends close-on-exec as it makes them, so that no
// spawn of another thread can come in between.
#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "platform/command_pipe.hpp"

namespace certwarden::platform {

bool makeCommandPipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    return false;
  }
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return true;
}

}  // namespace certwarden::platform
