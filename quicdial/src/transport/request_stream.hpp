// request_stream.hpp: RequestStream, one HTTP/3 request on a QuicConnection as its user
// sees it.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "h3_session.hpp"
#include "result.hpp"

namespace quicdial {

class QuicConnection;

// RequestStream: one request on a QuicConnection. Use from one coroutine at a time, in
// order: send_data (optional) and finish, then recv_response, recv_body until the end
// (which brings the trailers). Destroying it mid-request stops and resets the stream with
// H3_REQUEST_CANCELLED (other streams are unaffected) and returns all flow-control credit
// it held. Error texts (stage "h3"): "stream reset by peer with code NAME (0x..)",
// "stream stopped by peer with code ...", or the connection's end text ("connection
// timed out", "connection closed by peer: ...", "connection closed: done", an nghttp3
// error text).
class RequestStream {
 public:
  RequestStream(std::shared_ptr<QuicConnection> conn, std::shared_ptr<StreamState> state)
      : conn_(std::move(conn)), state_(std::move(state)) {}
  ~RequestStream();
  RequestStream(const RequestStream&) = delete;
  RequestStream& operator=(const RequestStream&) = delete;

  std::int64_t id() const { return state_->id; }

  // send_data: sends `body` (kept alive until acknowledged) as one DATA frame; completes
  // once nghttp3 has taken all of it (not necessarily sent or acknowledged). A server
  // that stopped reading with H3_NO_ERROR (it answers without the rest of the request)
  // makes this succeed without sending. With `last`, the end of the request (FIN) goes
  // with the body's last bytes, and finish only confirms it; without it the end goes on
  // its own at finish (as a zero-byte write, which nghttp3 0.8 can lose once the body
  // before it is acknowledged: use `last` whenever the body is the last one).
  asio::awaitable<Result<Unit, std::string>> send_data(std::shared_ptr<const std::vector<std::uint8_t>> body,
                                                       bool last = false);
  // finish: ends the sending side (FIN); completes once nghttp3 has taken the end.
  asio::awaitable<Result<Unit, std::string>> finish();
  // recv_response: waits for the final response head (1xx heads are skipped). With
  // `take_whole_body`, a response that has arrived whole comes with its body, end and
  // trailers in ResponseHeadIn::whole_body (recv_body is then only needed without it).
  asio::awaitable<Result<ResponseHeadIn, std::string>> recv_response(bool take_whole_body = false);
  // recv_body: every body byte received since the last call (at least one), in the pieces
  // of the connection's BodyLayout (no copy is made on the way), and with the end of the
  // body and the trailer section (possibly empty; none when the server sent none) as soon
  // as the whole response has been received: see BodyChunk. The previous call's bytes are
  // credited back to the server only now, so a slow consumer slows the server.
  asio::awaitable<Result<BodyChunk, std::string>> recv_body();

 private:
  std::shared_ptr<QuicConnection> conn_;
  std::shared_ptr<StreamState> state_;
};

}  // namespace quicdial
