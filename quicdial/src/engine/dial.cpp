#include "dial.hpp"

#include <chrono>
#include <cstring>
#include <netdb.h>
#include <vector>

#include "blocking_pool.hpp"
#include "classify.hpp"
#include "quic_connection.hpp"
#include "relay.hpp"
#include "event.hpp"
#include "tls_config.hpp"

namespace quicdial {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// unbracket: an IPv6 literal as the URL carries it ("[::1]") in the form the resolver
// and the TLS layer take ("::1"). Other hosts are returned as they are.
std::string unbracket(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// parse_ip_literal: an IPv4 address in dotted-decimal form or an IPv6 address in text
// form, with no brackets, zone or port. The parsers read C strings, so a text holding a
// NUL is refused here rather than read as the address before the NUL.
std::optional<asio::ip::address> parse_ip_literal(const std::string& text) {
  if (text.find_first_of(std::string_view("%\0", 2)) != std::string::npos) return std::nullopt;
  std::error_code ec;
  auto v4 = asio::ip::make_address_v4(text, ec);
  if (!ec) return asio::ip::address(v4);
  auto v6 = asio::ip::make_address_v6(text, ec);
  if (!ec) return asio::ip::address(v6);
  return std::nullopt;
}

struct Lookup {
  std::vector<asio::ip::address> addresses;
  std::string error;  // the resolver's text when it failed
};

// loop_executor: the executor of the io_context behind `ex` (a work-tracking one counts
// too), or nothing when `ex` is no io_context's.
std::optional<asio::io_context::executor_type> loop_executor(const asio::any_io_executor& ex) {
  using Tracked = decltype(asio::require(std::declval<asio::io_context::executor_type>(),
                                         asio::execution::outstanding_work.tracked));
  if (const auto* plain = ex.target<asio::io_context::executor_type>()) return plain->context().get_executor();
  if (const auto* tracked = ex.target<Tracked>()) return tracked->context().get_executor();
  return std::nullopt;
}

// Lookup threads. A lookup blocks its thread for as long as the name servers take (the
// system resolver's own timeouts: 5 s per try and server by default), so it never runs on
// a request loop. kLookupThreads bounds the lookups that run at once: each holds a thread
// and a socket for the name server, and 64 of them leave the process's descriptors
// (1024 by default) to its connections while a burst of slow names cannot exhaust the
// threads. Lookups beyond it wait their turn, in order; kLookupQueue bounds those, far
// beyond any real burst of distinct names, so that the queue cannot grow without end.
constexpr std::size_t kLookupThreads = 64;
constexpr std::size_t kLookupQueue = 4096;

// lookup_pool: the process's lookup threads. Never destroyed: the process ends without
// waiting for a lookup that hangs, and a request aborted meanwhile drops its result.
BlockingPool& lookup_pool() {
  static BlockingPool* pool = new BlockingPool({kLookupThreads, kLookupQueue, std::chrono::seconds(10)});
  return *pool;
}

// system_lookup: the addresses of `name` from the system resolver, in its order.
Lookup system_lookup(const std::string& name) {
  Lookup result;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    result.error = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return result;
  }
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      result.addresses.emplace_back(asio::ip::address_v4(b));
    } else if (ai->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      result.addresses.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(list);
  return result;
}

// resolve: the system resolver on a lookup thread, while the request waits. A lookup that
// cannot start (no thread, queue full) fails with that reason as the resolver's text. If
// the request is aborted meanwhile, the lookup finishes on its thread and its result is
// dropped.
asio::awaitable<Lookup> resolve(const std::string& name) {
  auto result = std::make_shared<Lookup>();
  Event done;
  auto started = lookup_pool().submit([name, result, done](bool run) mutable {
    if (run) {
      *result = system_lookup(name);
    } else {
      result->error = "lookup abandoned";
    }
    done.set();
  });
  if (!started) co_return Lookup{{}, "lookup not started: " + started.error()};
  co_await done.async_wait();
  co_return std::move(*result);
}

std::string address_text(const asio::ip::address& a) {
  if (a.is_v6()) {
    // RFC 5952 text without the zone.
    auto v6 = a.to_v6();
    v6.scope_id(0);
    return v6.to_string();
  }
  return a.to_string();
}

}  // namespace

asio::awaitable<Result<Dialled, RequestError>> dial(const RequestHead& head, const std::string& host,
                                                    std::uint16_t port) {
  // 1. Candidates.
  std::vector<asio::ip::udp::endpoint> candidates;
  std::optional<double> dns_ms;
  if (head.connect_address) {
    auto ip = parse_ip_literal(*head.connect_address);
    if (!ip) co_return Err{RequestError{codes::bad_request, "connectAddress: invalid IP address syntax"}};
    candidates.emplace_back(*ip, port);
  } else {
    const auto start = Clock::now();
    const std::string name = unbracket(host);
    if (auto ip = parse_ip_literal(name); ip && (ip->is_v6() || name.size() <= 15)) {
      candidates.emplace_back(*ip, port);
    } else {
      Lookup found = co_await resolve(name);
      if (!found.error.empty()) co_return Err{RequestError{codes::dns, "resolving " + host + ": " + found.error}};
      if (found.addresses.empty()) co_return Err{RequestError{codes::dns, "resolving " + host + ": no addresses"}};
      for (auto& a : found.addresses) candidates.emplace_back(a, port);
    }
    if (head.capture_network) dns_ms = ms_since(start);
  }

  // 2. Configuration, once for every candidate of this dial.
  auto config = build_client_config(head);
  if (!config) co_return Err{std::move(config).error()};

  // 3. Candidates in turn, never raced.
  // The connection's strand runs on the request's loop.
  const auto ex = loop_executor(co_await asio::this_coro::executor);
  if (!ex) co_return Err{RequestError{codes::internal, "dial: the request does not run on a loop"}};
  std::optional<RequestError> last_failure;
  const std::string server_name = unbracket(host);
  for (const auto& remote : candidates) {
    auto created = QuicConnection::create(*ex, remote, server_name, *config, response_body_layout());
    if (!created) {
      last_failure = std::move(created).error();
      continue;
    }
    std::shared_ptr<QuicConnection> conn = std::move(created).value();
    PooledConn owner(conn);  // closes the attempt when it fails or the task is aborted
    const auto start = Clock::now();
    auto shaken = co_await conn->handshake();
    if (!shaken) {
      last_failure = classify_error(stage_connect, shaken.error());
      continue;
    }
    const double handshake_ms = ms_since(start);

    std::optional<Capture> capture;
    if (head.capture_network) {
      const auto local = conn->local_endpoint();
      const auto peer = conn->remote_endpoint();
      capture =
          Capture{SocketInfo{address_text(local.address()), local.port(), address_text(peer.address()), peer.port()},
                  Timings{dns_ms, handshake_ms}};
    }

    auto h3 = co_await conn->start_h3();
    if (!h3) co_return Err{classify_error(stage_h3, h3.error())};
    co_return Dialled{std::move(owner), std::move(capture)};
  }
  if (last_failure) co_return Err{std::move(*last_failure)};
  co_return Err{RequestError{codes::internal, "dial: no addresses attempted"}};
}

}  // namespace quicdial
