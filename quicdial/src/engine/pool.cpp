#include "pool.hpp"

#include <functional>
#include <random>

#include "quic_connection.hpp"

namespace quicdial {

std::size_t connection_affinity(const PoolKey& key) { return PoolKeyHash{0}(key); }

PoolKey PoolKey::of(const RequestHead& head, std::string host, std::uint16_t port) {
  return PoolKey{std::move(host),     port, head.insecure, head.client_cert, head.connect_address, head.cipher_suites,
                 head.idle_timeout_ms};
}

namespace {

// Mixer: folds values into a 64-bit state (the 64-bit finaliser of MurmurHash3 per step).
struct Mixer {
  std::uint64_t h;
  void add(std::uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
  }
  void add(const std::string& s) {
    add(s.size());
    add(std::hash<std::string>{}(s));
  }
  template <class T>
  void add_opt(const std::optional<T>& v) {
    add(v.has_value());
    if (v) add(*v);
  }
};

}  // namespace

std::size_t PoolKeyHash::operator()(const PoolKey& k) const {
  Mixer m{seed};
  m.add(k.host);
  m.add(k.port);
  m.add(k.insecure);
  m.add(k.client_cert.has_value());
  if (k.client_cert) {
    m.add(k.client_cert->cert_pem);
    m.add(k.client_cert->key_pem);
  }
  m.add_opt(k.connect_address);
  m.add(k.cipher_suites.has_value());
  if (k.cipher_suites) {
    m.add(k.cipher_suites->size());
    for (const auto& s : *k.cipher_suites) m.add(s);
  }
  m.add_opt(k.idle_timeout_ms);
  return static_cast<std::size_t>(m.h);
}

PooledConn& PooledConn::operator=(PooledConn&& o) noexcept {
  if (this != &o) {
    if (conn_) conn_->close();
    conn_ = std::move(o.conn_);
  }
  return *this;
}

PooledConn::~PooledConn() {
  if (conn_) conn_->close();
}

bool PooledConn::driver_finished() const { return !conn_ || conn_->finished(); }

std::shared_ptr<Pool> Pool::create() {
  std::random_device rd;
  const std::uint64_t seed = (std::uint64_t{rd()} << 32) | rd();
  return std::make_shared<Pool>(seed);
}

Pool::Pool(std::uint64_t seed) : entries_(0, PoolKeyHash{seed}) {}

Pool::~Pool() = default;

std::optional<std::pair<std::uint64_t, std::shared_ptr<QuicConnection>>> Pool::lookup(const PoolKey& key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return std::make_pair(it->second.id, it->second.conn.sender());
}

std::variant<std::uint64_t, PooledConn> Pool::insert(PoolKey key, PooledConn conn) {
  std::lock_guard lock(mutex_);
  if (entries_.contains(key)) return conn;
  const std::uint64_t id = next_id_++;
  entries_.emplace(std::move(key), Entry{id, std::move(conn)});
  return id;
}

void Pool::evict(const PoolKey& key, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.id == id) entries_.erase(it);
}

void Pool::prune() {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [](const auto& kv) { return kv.second.conn.driver_finished(); });
}

}  // namespace quicdial
