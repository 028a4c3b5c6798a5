#include "request.hpp"

#include "build.hpp"
#include "dial.hpp"
#include "relay.hpp"
#include "send.hpp"
#include "target.hpp"

namespace quicdial {

namespace {

// retry_allowed: whether a request whose head already went out may be sent again: the
// methods that are idempotent by definition, matched after ASCII upper-casing.
bool retry_allowed(const std::string& method) {
  std::string m = method;
  for (char& c : m) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return m == "GET" || m == "HEAD" || m == "PUT" || m == "DELETE" || m == "OPTIONS" || m == "TRACE";
}

// Attempt: what one road of the request needs, derived once from the head.
struct Attempt {
  const RequestHead& head;
  const Target& target;
  const PoolKey& key;
  const SharedBody& body;
  Pool& pool;
  OutputSender& out;
  std::uint32_t id;
};

// on_fresh: the road over a newly dialled connection. Nothing here is retried.
asio::awaitable<Status<RequestError>> on_fresh(const Attempt& a) {
  auto request = build_request(a.head, a.target.uri);
  if (!request) co_return Err{std::move(request).error()};
  auto dialled = co_await dial(a.head, a.target.host, a.target.port);
  if (!dialled) co_return Err{std::move(dialled).error()};
  Dialled d = std::move(dialled).value();
  std::shared_ptr<QuicConnection> sender = d.conn.sender();

  // The connection is either pooled under `pooled_id` or kept by this request alone.
  std::optional<std::uint64_t> pooled_id;
  std::optional<PooledConn> kept;
  if (a.head.capture_network) {
    kept.emplace(std::move(d.conn));
  } else {
    auto inserted = a.pool.insert(a.key, std::move(d.conn));
    if (auto* n = std::get_if<std::uint64_t>(&inserted)) {
      pooled_id = *n;
    } else {
      kept.emplace(std::move(*std::get_if<PooledConn>(&inserted)));
    }
  }

  Status<RequestError> result = Unit{};
  auto sent = co_await send_request(*sender, std::move(*request), a.body);
  if (!sent) {
    result = Err{std::move(sent.error().error)};
  } else {
    result = co_await relay_response(std::move(sent).value(), d.capture, a.out, a.id);
  }
  if (!result && pooled_id) a.pool.evict(a.key, *pooled_id);
  kept.reset();
  co_return result;
}

}  // namespace

void send_started_requests() { QuicConnection::send_opened_now(); }

RoutedRequest route_request(RequestHead head) {
  auto target = check_target(head.url);
  std::optional<PoolKey> key;
  std::size_t affinity = 0;
  if (target) {
    key = PoolKey::of(head, target->host, target->port);
    affinity = connection_affinity(*key);
  }
  return RoutedRequest{std::move(head), std::move(target), std::move(key), affinity};
}

asio::awaitable<void> run_request(RoutedRequest req, std::vector<std::uint8_t> body, std::shared_ptr<LoopShare> share,
                                  std::uint32_t id) {
  Status<RequestError> result = Unit{};
  {
    const RequestHead& head = req.head;
    if (!req.target) {
      result = Err{std::move(req.target).error()};
    } else {
      // An empty body shares nothing: send_request takes a null body for an empty one.
      const SharedBody shared =
          body.empty() ? SharedBody() : std::make_shared<const std::vector<std::uint8_t>>(std::move(body));
      const PoolKey& key = *req.key;
      Pool& pool = *share->pool;
      const Attempt a{head, *req.target, key, shared, pool, share->out, id};
      // The road over a pooled connection, taken first; it leaves `reused` empty when the
      // request should go on to a fresh connection (the single retry). It runs in this
      // frame rather than a coroutine of its own: every request takes it, and a frame
      // and a result moved through it cost more than the steps themselves.
      std::optional<Status<RequestError>> reused;
      std::optional<std::pair<std::uint64_t, std::shared_ptr<QuicConnection>>> found;
      if (!head.capture_network) found = pool.lookup(key);
      if (found) {
        auto request = build_request(head, a.target.uri);
        if (!request) {
          reused = Status<RequestError>(Err{std::move(request).error()});
        } else {
          std::optional<Result<Response, SendFailure>> sent;
          if (shared) {
            sent.emplace(co_await send_request(*found->second, std::move(*request), shared));
          } else {
            sent.emplace(exchanged(co_await found->second->exchange(std::move(*request))));
          }
          if (!*sent) {
            pool.evict(key, found->first);
            if (sent->error().head_sent && !retry_allowed(head.method)) {
              reused = Status<RequestError>(Err{std::move(sent->error().error)});
            }
          } else {
            reused = co_await relay_response(std::move(*sent).value(), std::nullopt, a.out, a.id);
          }
        }
      }
      // Plain statements around co_await: GCC 12 mishandles temporaries of a co_await
      // inside a conditional expression.
      if (reused) {
        result = std::move(*reused);
      } else {
        result = co_await on_fresh(a);
      }
    }
  }
  if (!result) {
    co_await share->out.async_send(encode_frame(FrameKind::request_error, id, serialize_error(result.error())),
                                   use_tuple);
  }
}

}  // namespace quicdial
