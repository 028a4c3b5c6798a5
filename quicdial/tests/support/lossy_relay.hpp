// lossy_relay.hpp: a UDP relay on loopback that loses, delays, duplicates and reorders
// datagrams on purpose, for tests of quicdial under a bad network on a machine whose
// kernel has no netem. Its randomness is seeded, so a run repeats as far as the timing
// of the programs on either side allows.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace quicdial::test {

// PathFaults: what happens to the datagrams of one direction. Probabilities are in 0..1
// and are drawn per datagram, each from the relay's one seeded generator.
struct PathFaults {
  double loss = 0;                      // dropped
  double duplicate = 0;                 // sent twice (the copy 1 ms later)
  double reorder = 0;                   // held back by `reorder_by` beyond the delay
  std::chrono::microseconds delay{0};   // every datagram, one way
  std::chrono::microseconds jitter{0};  // uniform 0..jitter added to the delay
  std::chrono::microseconds reorder_by{0};
  // spacing: at least this long between two datagrams leaving in this direction, as on a
  // narrow link; a burst arrives spread out.
  std::chrono::microseconds spacing{0};
};

// RelayOptions: both directions and the seed. `up` is from the clients to the server.
struct RelayOptions {
  PathFaults up;
  PathFaults down;
  std::uint64_t seed = 1;
};

// RelayCounts: datagrams seen by the relay so far, per direction.
struct RelayCounts {
  std::uint64_t up_in = 0, up_dropped = 0;
  std::uint64_t down_in = 0, down_dropped = 0;
  // longest_quiet: the longest time without a datagram in either direction while the
  // relay ran, and when it ended (time since the relay started).
  std::chrono::microseconds longest_quiet{0};
  std::chrono::microseconds longest_quiet_end{0};
};

// LossyRelay: listens on 127.0.0.1 at a free port and relays to `server` (IPv4). Each
// client address gets an upstream socket of its own, so that the server sees one address
// per client socket as it would without the relay. One thread does all the work; the
// destructor stops it. Options can be changed while it runs (set_options), e.g. to let
// the loss come and go in phases.
class LossyRelay {
 public:
  LossyRelay(std::uint16_t server_port, RelayOptions options);
  ~LossyRelay();
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // url: "https://127.0.0.1:<relay port>" + path.
  std::string url(const std::string& path) const;
  void set_options(const RelayOptions& options);
  RelayCounts counts() const;

 private:
  void run();

  int front_ = -1;          // the clients' side
  int wake_[2] = {-1, -1};  // a pipe that ends the thread's wait
  std::uint16_t port_ = 0;
  sockaddr_in server_{};
  mutable std::mutex mutex_;  // guards options_ and counts_
  RelayOptions options_;
  RelayCounts counts_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quicdial::test
