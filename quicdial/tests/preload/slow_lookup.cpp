// slow_lookup: a library that tests preload into quicdial to make name lookups slow and
// thread starts fail, the two conditions a burst of lookups must survive.
//
//   QUICDIAL_TEST_LOOKUP_DELAY_MS  getaddrinfo of a name ending in ".slow.test" sleeps
//                                  this long, then fails with EAI_NONAME; other names go
//                                  to the system's getaddrinfo.
//   QUICDIAL_TEST_LOOKUP_PEAK      a file that holds, in decimal, the most such lookups
//                                  that were in progress at once.
//   QUICDIAL_TEST_NO_THREADS       while a file of this name exists, pthread_create
//                                  fails with EAGAIN.
#include <dlfcn.h>
#include <netdb.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

namespace {

std::mutex g_mutex;
int g_running = 0;  // slow lookups in progress
int g_peak = 0;     // the most of them at once

void record_peak(const char* path) {
  if (!path) return;
  if (FILE* f = std::fopen(path, "w")) {
    std::fprintf(f, "%d\n", g_peak);
    std::fclose(f);
  }
}

template <class F>
F next_symbol(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  const char* delay = std::getenv("QUICDIAL_TEST_LOOKUP_DELAY_MS");
  if (!delay || !node || !std::string_view(node).ends_with(".slow.test")) {
    using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const Real real = next_symbol<Real>("getaddrinfo");
    return real(node, service, hints, res);
  }
  const char* peak_path = std::getenv("QUICDIAL_TEST_LOOKUP_PEAK");
  {
    std::lock_guard lock(g_mutex);
    if (++g_running > g_peak) {
      g_peak = g_running;
      record_peak(peak_path);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
  {
    std::lock_guard lock(g_mutex);
    --g_running;
  }
  return EAI_NONAME;
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  const char* refuse = std::getenv("QUICDIAL_TEST_NO_THREADS");
  if (refuse && ::access(refuse, F_OK) == 0) return EAGAIN;
  using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Real real = next_symbol<Real>("pthread_create");
  return real(thread, attr, start, arg);
}
