// standard_descriptors.cpp: the start-up step that both platform files share; POSIX calls
// only. (The Linux file also runs it from .preinit_array.)
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform.hpp"

namespace quicdial::platform {

void open_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open(2) takes the lowest free number, and the descriptors below `fd` are open by now.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace quicdial::platform
