// certwarden: with a verb, the command-line client; without one, the privileged daemon.
#include <chrono>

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

int main(int argc, char** argv)
{
    certwarden::arguments.assign(argv, argv + argc);
    if (certwarden::arguments.size() < 2) {
        certwarden::runDaemon(kIdleInterval);
    }
    certwarden::runClient(certwarden::arguments[1], {certwarden::arguments.begin() + 2, certwarden::arguments.end()});
    return 0;
}
