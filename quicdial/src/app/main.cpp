// quicdial: makes HTTP/3 requests for the host over binary frames on stdin and stdout.
#include <asio.hpp>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "main_loop.hpp"
#include "platform.hpp"
#include "runtime.hpp"
#include "stderr.hpp"

namespace {

// panic_exit: the end of a main task that hit a state that cannot arise in normal
// operation: its message on standard error, then exit status 101.
[[noreturn]] void panic_exit(const std::string& message) {
  quicdial::write_stderr_line("quicdial: panicked: " + message);
  std::_Exit(101);
}

}  // namespace

int main() {
  // Closed standard descriptors become /dev/null before anything else opens a descriptor:
  // otherwise the runtime's own descriptors would take their numbers, the stdin reader
  // would wait on one of them instead of meeting the end of input, and HELLO would go into
  // another. On Linux this already ran before any library's initialiser.
  quicdial::platform::open_closed_standard_descriptors();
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
