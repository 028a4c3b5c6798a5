#include "send.hpp"

#include "classify.hpp"

namespace quicdial {

namespace {

Err<SendFailure> failure(const std::string& text, bool head_sent) {
  return Err{SendFailure{classify_error(stage_h3, text), head_sent}};
}

}  // namespace

Result<Response, SendFailure> exchanged(Result<Exchange, ExchangeFailure> exchange) {
  if (!exchange) return failure(exchange.error().text, exchange.error().opened);
  return Response{std::move(exchange->head), std::move(exchange->stream)};
}

asio::awaitable<Result<Response, SendFailure>> send_request(QuicConnection& conn, HttpRequest request,
                                                            SharedBody body) {
  const bool has_body = body && !body->empty();
  if (!has_body) {
    // A request without body ends with its head (HEADERS and FIN in one packet), and
    // opening its stream and waiting for the response head take one step on the
    // connection: a small response then comes whole with its head.
    co_return exchanged(co_await conn.exchange(std::move(request)));
  }
  auto opened = co_await conn.open_request(std::move(request), false);
  if (!opened) co_return failure(opened.error(), false);
  std::shared_ptr<RequestStream> stream = std::move(opened).value();

  // The whole body is known: the end of the stream leaves with its last bytes.
  auto sent = co_await stream->send_data(std::move(body), true);
  if (!sent) co_return failure(sent.error(), true);
  auto finished = co_await stream->finish();
  if (!finished) co_return failure(finished.error(), true);

  // A small response has usually arrived whole with its head: it then takes one step.
  auto head = co_await stream->recv_response(true);
  if (!head) co_return failure(head.error(), true);
  co_return Response{std::move(head).value(), std::move(stream)};
}

}  // namespace quicdial
