// h3testserver: an HTTP/3 server with fixed test routes, for quicdial's tests and
// benchmarks. Prints "PORT <n>" on standard output once listening; stops on SIGTERM/SIGINT.
#include <csignal>
#include <cstdio>
#include <string>

#include "options.hpp"
#include "server.hpp"
#include "tls_context.hpp"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_stop_signal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help") {
      std::fputs(h3server::usage_text(), stdout);
      return 0;
    }
  }
  h3server::ParsedOptions parsed = h3server::parse_options(argc, argv);
  if (!parsed.options) {
    std::fprintf(stderr, "h3testserver: %s\n%s", parsed.error.c_str(), h3server::usage_text());
    return 2;
  }
  const h3server::Options& options = *parsed.options;
  std::string error;
  auto tls = h3server::TlsContext::load(options.cert, options.key, options.request_client_cert, error);
  if (!tls) {
    std::fprintf(stderr, "h3testserver: %s\n", error.c_str());
    return 1;
  }
  h3server::Server server(options, *tls);
  if (!server.open(error)) {
    std::fprintf(stderr, "h3testserver: %s\n", error.c_str());
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  std::printf("PORT %u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  server.run(g_stop);
  return 0;
}
