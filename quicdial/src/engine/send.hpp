// send.hpp: sending one request on an open connection and awaiting its response head.
#pragma once

#include <asio.hpp>

#include <memory>
#include <vector>

#include "build.hpp"
#include "quic_connection.hpp"
#include "request_stream.hpp"
#include "result.hpp"

namespace quicdial {

// SharedBody: the request body, immutable and shared so that a retry sends the same bytes
// without copying them; null for an empty body.
using SharedBody = std::shared_ptr<const std::vector<std::uint8_t>>;

// SendFailure: why a send failed, and whether the request head had gone out, which
// decides whether the request may be retried on a fresh connection.
struct SendFailure {
  RequestError error;
  bool head_sent = false;
};

// Response: the response head, and the stream positioned after it.
struct Response {
  ResponseHeadIn head;
  std::shared_ptr<RequestStream> stream;
};

// send_request: opens a request stream and sends the head, the body (when not empty, in
// one piece) and the end of the stream, then waits for the response head. Every failure
// is classified at the stage "h3".
asio::awaitable<Result<Response, SendFailure>> send_request(QuicConnection& conn, HttpRequest request, SharedBody body);

// exchanged: send_request's result for a request without body, from the connection's
// exchange (see QuicConnection::exchange), which a caller that knows the body is empty
// awaits itself rather than through send_request's frame.
Result<Response, SendFailure> exchanged(Result<Exchange, ExchangeFailure> exchange);

}  // namespace quicdial
