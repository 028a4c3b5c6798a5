// quicdial: makes HTTP/3 requests for the host over binary frames on stdin and stdout.
#include <asio.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "main_loop.hpp"
#include "runtime.hpp"
#include "stderr.hpp"

namespace {

// open_closed_standard_descriptors: puts /dev/null on each of descriptors 0, 1 and 2 that
// the process was started without. Otherwise the next descriptor opened (the runtime's
// eventfd, a socket) would take that number: the stdin reader would wait on the eventfd
// instead of meeting the end of input, and HELLO or a standard-error line would go into it.
// A closed standard input is thus an empty one, a closed output a sink. Runs from
// .preinit_array, before the initialisers of every shared library and of this program,
// so that nothing has opened a descriptor yet; open(2) takes the lowest free number, and
// the descriptors below `fd` are open by then.
void open_closed_standard_descriptors(int, char**, char**) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

[[gnu::section(".preinit_array"), gnu::used]] void (*open_standard_descriptors_first)(int, char**, char**) =
    &open_closed_standard_descriptors;

// panic_exit: the end of a main task that hit a state that cannot arise in normal
// operation: its message on standard error, then exit status 101.
[[noreturn]] void panic_exit(const std::string& message) {
  quicdial::write_stderr_line("quicdial: panicked: " + message);
  std::_Exit(101);
}

}  // namespace

int main() {
  // A write to a closed stdout or stderr must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  unsigned workers = std::thread::hardware_concurrency();
  quicdial::Runtime runtime(workers == 0 ? 1 : workers);

  asio::co_spawn(asio::make_strand(runtime.main_loop()), quicdial::main_task(runtime, 0, 1),
                 [&](std::exception_ptr e, quicdial::MainEnd how) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& err) {
                       panic_exit(err.what());
                     } catch (...) {
                       panic_exit("unknown panic");
                     }
                   }
                   // The idle end and a HELLO that could not be queued exit at once, without
                   // waiting for the writer or for a read still in flight.
                   if (how != quicdial::MainEnd::input_closed) std::_Exit(0);
                   runtime.stop();
                 });
  runtime.run();
  // exit, not return: the runtime stays alive while the process ends, because the detached
  // stdin reader may still be releasing its last handle on a loop after its final post.
  std::exit(0);
}
