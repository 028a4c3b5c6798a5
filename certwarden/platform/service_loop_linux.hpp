// ServiceLoop: the one thread that serves a Listener (ipc.hpp). It accepts clients and reads
// every activated connection without blocking (epoll), each into a buffer of its own that grows
// as the bytes arrive. A connection that waits for input costs its descriptor and its entry
// here, never a thread: a thread is started only to hand one complete message to the
// connection's handler, and the connection is not read again until that handler has returned,
// so its events stay one at a time.
//
// Per connection (Served::Phase):
//   idle     no byte of a message yet. Never timed out: a peer may wait as long as it likes.
//   prefix   part of the 4-byte length has arrived; the message deadline runs.
//   waiting  the length is known but does not fit the user's byte budget (user_limits.hpp);
//            not read until it does, and its deadline restarts then.
//   body     the reserved body is arriving; the deadline runs.
//   handling a handler thread has the message; the bytes stay reserved until it returns.
// A message not complete kMessageDeadline after its first byte (or after its budget came)
// ends the connection, which frees what it held for the user; so does any failure of the
// peer's checks, a malformed length and the end of the stream.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc.hpp"
#include "platform/unique_fd.hpp"
#include "platform/user_limits.hpp"

namespace certwarden::platform::ipc {

class ServiceLoop : public std::enable_shared_from_this<ServiceLoop> {
 public:
  // start: a loop serving the clients of `listening` (a listening socket), which it hands to
  // `onConnection` on its own thread, not yet activated; none when no thread can be had.
  static std::shared_ptr<ServiceLoop> start(std::string serviceName, UniqueFd listening, EventHandler onConnection);

  ServiceLoop(std::string serviceName, UniqueFd listening, EventHandler onConnection);
  ServiceLoop(const ServiceLoop&) = delete;
  ServiceLoop& operator=(const ServiceLoop&) = delete;
  ~ServiceLoop();

  // adopt: starts reading `connection`, an accepted connection that passed its checks. Safe from
  // any thread.
  void adopt(std::shared_ptr<Connection> connection);

  // stop: stops accepting and reading, waits for running handlers and ends every connection.
  // Not to be called from a handler of this loop.
  void stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Served;
  using ServedMap = std::map<int, Served>;

  void run();
  void post(std::function<void()> work);
  bool runPosted();
  void acceptClients();
  void pauseAccepting();
  void serve(ServedMap::iterator it);
  bool readPrefix(ServedMap::iterator it);
  void startBody(ServedMap::iterator it);
  void dispatch(ServedMap::iterator it);
  void handled(int fd, const char* endReason);
  void end(ServedMap::iterator it, const char* reason);
  void releaseBytes(Served& served);
  void grantWaiting(uid_t uid);
  void expireDeadlines();
  int nextTimeoutMs() const;
  bool watch(int fd);
  void unwatch(int fd);

  const std::string serviceName_;
  UniqueFd listening_;
  UniqueFd epoll_;
  // wake_: an eventfd that post() signals, so that the loop runs posted work.
  UniqueFd wake_;
  EventHandler onConnection_;
  std::shared_ptr<UserLimits> limits_;

  // Touched by the loop's thread only (and by stop() once that thread has ended).
  std::map<int, Served> served_;              // by descriptor: every adopted connection
  std::map<uid_t, std::deque<int>> waiting_;  // per user, in arrival order: connections in phase waiting
  bool acceptPaused_ = false;                 // out of descriptors: accepting resumes at acceptResumesAt_
  Clock::time_point acceptResumesAt_;

  std::mutex mutex_;
  std::vector<std::function<void()>> posted_;  // guarded by mutex_
  bool stopping_ = false;                      // guarded by mutex_
  std::thread thread_;
};

}  // namespace certwarden::platform::ipc
