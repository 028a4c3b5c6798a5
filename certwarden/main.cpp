// certwarden: with a verb, the command-line client; without one, the privileged daemon.
#include <chrono>
#include <string>
#include <vector>

#include "client.hpp"
#include "daemon.hpp"

namespace {

// kIdleInterval: the daemon's idle countdown. Only a test-only build of the program, compiled
// with CERTWARDEN_TEST_IDLE_INTERVAL_MS, shortens it; nothing at run time can change it.
#ifdef CERTWARDEN_TEST_IDLE_INTERVAL_MS
constexpr std::chrono::milliseconds kIdleInterval{CERTWARDEN_TEST_IDLE_INTERVAL_MS};
#else
constexpr std::chrono::milliseconds kIdleInterval = certwarden::IdleExit::kInterval;
#endif

}  // namespace

int main(int argc, char** argv) {
  // arguments: the process arguments (program path, then the verb, then the verb's
  // arguments), taken once and never changed.
  const std::vector<std::string> arguments(argv, argv + argc);
  if (arguments.size() < 2) {
    certwarden::runDaemon(kIdleInterval);
  }
  certwarden::runClient(arguments[1], {arguments.begin() + 2, arguments.end()});
  return 0;
}
