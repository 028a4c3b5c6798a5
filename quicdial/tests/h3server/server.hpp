// server.hpp: h3testserver's UDP endpoint: one socket, the connection table keyed by
// connection ID, and the single-threaded event loop that drives every connection.
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include "clock.hpp"
#include "options.hpp"
#include "tls_context.hpp"

namespace h3server {

class Connection;

// UniqueFd: an owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

class Server {
 public:
  Server(const Options& options, const TlsContext& tls);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // open: creates and binds the socket; false (with `error`) on failure.
  bool open(std::string& error);
  // port: the bound UDP port.
  std::uint16_t port() const;
  // run: serves until `stop` becomes nonzero (set from a SIGTERM/SIGINT handler).
  void run(const volatile std::sig_atomic_t& stop);

  // send_packets: `len` bytes holding packets of `segment` bytes each (the last may be
  // shorter) to `remote`, as one GSO send when the kernel allows it.
  void send_packets(const ngtcp2_addr& remote, const std::uint8_t* data, std::size_t len, std::size_t segment);
  void associate(const std::string& cid_key, Connection* conn) { cids_[cid_key] = conn; }
  void dissociate(const std::string& cid_key) { cids_.erase(cid_key); }
  // note_handshake_completed: counts a completed handshake and returns its number.
  std::uint64_t note_handshake_completed() { return ++completed_; }
  std::uint64_t completed() const { return completed_; }
  const Options& options() const { return options_; }
  const TlsContext& tls() const { return tls_; }
  // tx_buffer: scratch space for one batch of outgoing packets.
  std::uint8_t* tx_buffer() { return tx_.data(); }
  std::size_t tx_capacity() const { return tx_.size(); }

 private:
  void read_datagrams(Timestamp now);
  void on_datagram(sockaddr_storage& from, socklen_t fromlen, const std::uint8_t* data, std::size_t len, Timestamp now);
  void send_version_negotiation(const ngtcp2_version_cid& vc, const sockaddr_storage& to, socklen_t tolen);
  bool send_one(const ngtcp2_addr& remote, const std::uint8_t* data, std::size_t len, std::size_t segment);
  Timestamp next_deadline() const;
  void service_connections(Timestamp now);

  const Options& options_;
  const TlsContext& tls_;
  UniqueFd fd_;
  sockaddr_storage local_{};
  socklen_t local_len_ = 0;
  bool gso_ = true;
  std::uint64_t completed_ = 0;
  std::vector<std::uint8_t> tx_;
  std::vector<std::uint8_t> rx_;
  std::unordered_map<std::string, Connection*> cids_;
  std::vector<std::unique_ptr<Connection>> conns_;
};

}  // namespace h3server
