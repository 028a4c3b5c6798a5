// request.hpp: run_request, the task that carries one host request to its last frame.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include "pool.hpp"
#include "records.hpp"
#include "frame_channels.hpp"

namespace quicdial {

// run_request: checks the target, performs the request and queues its frames on `out`;
// every failure that ends the request becomes exactly one REQUEST_ERROR frame. `body`
// holds exactly head.body_bytes bytes.
asio::awaitable<void> run_request(RequestHead head, std::vector<std::uint8_t> body, OutputSender out,
                                  std::shared_ptr<Pool> pool, std::uint32_t id);

}  // namespace quicdial
