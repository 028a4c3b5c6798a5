// pool.hpp: the process's one pool of open HTTP/3 connections.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "records.hpp"

namespace quicdial {

class QuicConnection;

// PoolKey: the connection options under which two requests may share a connection.
// Every field is kept as the head gives it: an absent idle timeout and 30000 are
// different keys, and so are the same suites in another order.
struct PoolKey {
  std::string host;  // URL host, letter case kept, an IPv6 literal with its brackets
  std::uint16_t port = 443;
  bool insecure = false;
  std::optional<ClientCert> client_cert;
  std::optional<std::string> connect_address;
  std::optional<std::vector<std::string>> cipher_suites;
  std::optional<std::uint64_t> idle_timeout_ms;

  static PoolKey of(const RequestHead& head, std::string host, std::uint16_t port);
  friend bool operator==(const PoolKey&, const PoolKey&) = default;
};

// PoolKeyHash: hashes the seven fields in order, keyed with the pool's random seed.
struct PoolKeyHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const PoolKey& key) const;
};

// connection_affinity: a hash of the connection options of a head whose pool key is
// `key` (the key hashed with a fixed seed): equal for every head that may share a pooled
// connection, so that such requests can be run on one thread (see route_request).
std::size_t connection_affinity(const PoolKey& key);

// PooledConn: one open HTTP/3 connection: its UDP endpoint, its request sender and its
// driver, all held by the QuicConnection. Dropping it closes the connection with
// application code 0 and reason "done", which fails every request still on it.
class PooledConn {
 public:
  explicit PooledConn(std::shared_ptr<QuicConnection> conn) : conn_(std::move(conn)) {}
  PooledConn(PooledConn&&) noexcept = default;
  PooledConn& operator=(PooledConn&& o) noexcept;
  PooledConn(const PooledConn&) = delete;
  PooledConn& operator=(const PooledConn&) = delete;
  ~PooledConn();

  // sender: a clone of the request sender, for one request's use.
  std::shared_ptr<QuicConnection> sender() const { return conn_; }
  // driver_finished: whether the connection has ended on its own.
  bool driver_finished() const;

 private:
  std::shared_ptr<QuicConnection> conn_;
};

// Pool: shared by reference count between the main loop (create, prune) and every
// request task (lookup, insert, evict). One mutex guards the map and is never held
// across a wait; connections are closed under it (pool lock first, connection second).
class Pool {
 public:
  static std::shared_ptr<Pool> create();
  explicit Pool(std::uint64_t seed);
  ~Pool();

  // lookup: the entry's connection number and a sender clone, or nothing.
  std::optional<std::pair<std::uint64_t, std::shared_ptr<QuicConnection>>> lookup(const PoolKey& key);
  // insert: pools `conn` under a new number, or hands it back when `key` is present
  // (then neither the entry nor the numbering changes).
  std::variant<std::uint64_t, PooledConn> insert(PoolKey key, PooledConn conn);
  // evict: removes the entry under `key` only while it still holds connection `id`.
  void evict(const PoolKey& key, std::uint64_t id);
  // prune: drops every connection whose driver has ended.
  void prune();

 private:
  struct Entry {
    std::uint64_t id;
    PooledConn conn;
  };
  std::mutex mutex_;
  std::unordered_map<PoolKey, Entry, PoolKeyHash> entries_;
  std::uint64_t next_id_ = 0;  // advanced only under mutex_, when a connection is stored
};

}  // namespace quicdial
