// fault_helpers.hpp: helpers for the fault and load tests of quicdial: a watch that
// tells when a cancelled request must have fallen silent, h3testserver on a port the test
// chooses (so that a killed server can be replaced on the same port), and the check of a
// clean exit that also catches a sanitizer report of the child.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/host.hpp"
#include "support/test_server.hpp"

namespace quicdial::test {

// is_classified_code: one of the eight codes that failures of the QUIC, TLS and HTTP/3
// layers are classified into.
bool is_classified_code(std::string_view code);

// sanitizer_report: the first sanitizer report in `stderr_text` (AddressSanitizer,
// LeakSanitizer, UndefinedBehaviorSanitizer, ThreadSanitizer), "" when there is none.
std::string sanitizer_report(std::string_view stderr_text);

// ended_cleanly: quicdial exits with status 0 within `timeout` and wrote no sanitizer
// report and no panic. In a sanitizer build a leak found at exit makes the status non-zero
// and leaves the report on standard error; both fail this check.
::testing::AssertionResult ended_cleanly(Child& child, std::chrono::milliseconds timeout);

// CancelWatch: decides, by marker requests, from when on a cancelled request must stay
// silent. What a cancelled request may still show is not fixed: frames that it queued
// before the cancel was handled, even its RESPONSE_END when it finished first. But once a
// marker (a malformed head, which the main loop answers in input order) has come back
// after the cancel, the abort has been issued; a marker sent `kSettle` after that is
// answered only once the task has had that long to stop, and nothing of the cancelled
// request may follow that answer on the output. Markers take the ids from kMarkerBase up,
// one outstanding at a time, at most one per 20 ms.
class CancelWatch {
 public:
  static constexpr std::uint32_t kMarkerBase = 0x40000000;
  static constexpr std::chrono::milliseconds kSettle{300};

  explicit CancelWatch(Host& host) : host_(host) {}

  // cancelled: `id`'s REQUEST_CANCEL has just been written.
  void cancelled(std::uint32_t id);
  // tick: sends the next marker when none is outstanding and 20 ms have passed.
  void tick();
  // frame: to be called for every frame read; false for a frame of a request whose cancel
  // had settled.
  bool frame(const OutFrame& f);

  bool is_marker(std::uint32_t id) const { return id >= kMarkerBase; }
  std::size_t markers_sent() const { return sent_.size(); }
  bool all_settled() const { return next_unsettled_ == cancels_.size(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Cancel {
    std::uint32_t id;
    std::size_t first_marker;  // the first marker sent after the cancel
    Clock::time_point confirmed;
  };
  Host& host_;
  std::vector<Clock::time_point> sent_;  // send time of each marker
  Clock::time_point last_sent_{};
  bool outstanding_ = false;
  std::vector<Cancel> cancels_;
  std::size_t next_unconfirmed_ = 0, next_unsettled_ = 0;
  std::set<std::uint32_t> settled_;
};

// PortServer: h3testserver on 127.0.0.1 at a port the test picks, with a given
// certificate. Unlike TestServer it can be killed outright and a new one started on the
// same port. The destructor stops it (SIGTERM, SIGKILL after 5 s); it also dies with the
// test process.
class PortServer {
 public:
  // start: a server on `port`, or on a port that was free a moment ago when `port` is 0;
  // five attempts (a port that another process took in between, or one not yet given
  // up by a server just killed). nullptr when none reported its port within 10 s; `why`
  // then says what the server wrote.
  static std::unique_ptr<PortServer> start(std::uint16_t port, const CertKey& cert, std::string* why);
  ~PortServer();
  PortServer(const PortServer&) = delete;
  PortServer& operator=(const PortServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const;
  // kill_now: SIGKILL, then reaps it.
  void kill_now();
  std::string stderr_text() const;

 private:
  PortServer(int pid, int out_fd, std::uint16_t port, std::unique_ptr<TempDir> dir);
  static std::unique_ptr<PortServer> start_once(std::uint16_t port, const CertKey& cert, std::string* why);

  int pid_;
  int out_fd_;
  std::uint16_t port_;
  std::unique_ptr<TempDir> dir_;
  bool reaped_ = false;
};

}  // namespace quicdial::test
