#include "request_stream.hpp"

#include "quic_connection.hpp"

namespace quicdial {

RequestStream::~RequestStream() { conn_->release_stream(state_); }

asio::awaitable<Result<Unit, std::string>> RequestStream::send_data(
    std::shared_ptr<const std::vector<std::uint8_t>> body, bool last) {
  return conn_->async_on_strand<Result<Unit, std::string>>(
      [s = state_, body = std::move(body), last](QuicConnection& c, std::shared_ptr<SendOp> op) {
        c.h3_->begin_send_data(*s, body, last, std::move(op));
      });
}

asio::awaitable<Result<Unit, std::string>> RequestStream::finish() {
  return conn_->async_on_strand<Result<Unit, std::string>>(
      [s = state_](QuicConnection& c, std::shared_ptr<SendOp> op) { c.h3_->begin_finish(*s, std::move(op)); });
}

asio::awaitable<Result<ResponseHeadIn, std::string>> RequestStream::recv_response(bool take_whole_body) {
  return conn_->async_on_strand<Result<ResponseHeadIn, std::string>>(
      [s = state_, take_whole_body](QuicConnection& c, std::shared_ptr<HeadOp> op) {
        c.h3_->begin_recv_response(*s, std::move(op), take_whole_body);
      });
}

asio::awaitable<Result<BodyChunk, std::string>> RequestStream::recv_body() {
  return conn_->async_on_strand<Result<BodyChunk, std::string>>(
      [s = state_](QuicConnection& c, std::shared_ptr<DataOp> op) { c.h3_->begin_recv_data(*s, std::move(op)); });
}

}  // namespace quicdial
