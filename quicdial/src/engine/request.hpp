// request.hpp: run_request, the task that carries one host request to its last frame.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "frame_channels.hpp"
#include "pool.hpp"
#include "records.hpp"
#include "target.hpp"

namespace quicdial {

// RoutedRequest: a request head with its target checked and its pool key made, once,
// where the request is dispatched: the key picks the request's loop there, and the task
// reuses both rather than parsing the URL again.
struct RoutedRequest {
  RequestHead head;
  Result<Target, RequestError> target;
  std::optional<PoolKey> key;  // set exactly when `target` holds a Target
  std::size_t affinity = 0;    // connection_affinity of the key; 0 for a failed target
};

// route_request: checks the head's URL and makes its pool key. A head whose URL fails
// the checks gets affinity 0: it fails before it touches the network.
RoutedRequest route_request(RequestHead head);

// LoopShare: what the request tasks of one loop share: the sender of their frames and
// the pool. One per loop, held through a shared_ptr that only that loop's thread copies:
// a task then copies no sender (a lock of the output channel at its start and end) and
// touches no count that other threads write.
struct LoopShare {
  OutputSender out;
  std::shared_ptr<Pool> pool;
};

// send_started_requests: after a loop has started a batch of requests, on that loop:
// their heads leave now rather than when the loop comes to the writes queued for them.
void send_started_requests();

// run_request: performs the request and queues its frames on `share->out`; every
// failure that ends the request (a target that failed its checks included) becomes
// exactly one REQUEST_ERROR frame. `body` holds exactly head.body_bytes bytes.
asio::awaitable<void> run_request(RoutedRequest req, std::vector<std::uint8_t> body, std::shared_ptr<LoopShare> share,
                                  std::uint32_t id);

}  // namespace quicdial
