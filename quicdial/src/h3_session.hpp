// h3_session.hpp: the HTTP/3 side of one QUIC connection (nghttp3 glue), the state of
// its request streams, and the suspended operations that request coroutines wait in.
#pragma once

#include <asio.hpp>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "build.hpp"
#include "result.hpp"

namespace quicdial {

// HeaderFields: (name, value) pairs in received order; names as received (lower case in
// HTTP/3), values raw bytes.
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// ResponseHeadIn: a final (non-1xx) response head.
struct ResponseHeadIn {
  std::uint16_t status = 0;
  HeaderFields headers;
};

namespace detail {

// PendingOp<R>: one suspended asynchronous operation that completes with
// (error_code, R). It is made on the waiter's thread, then touched only on the
// connection's strand. Completion posts the handler to the waiter's own executor, never
// runs it inline, and happens at most once: complete() and abort() after the first are
// no-ops. R must be constructible from Err<std::string>.
template <class R>
class PendingOp {
 public:
  template <class Handler>
  explicit PendingOp(Handler&& h) : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(h))) {}

  bool done() const { return impl_ == nullptr; }
  void complete(R value) { finish({}, std::move(value)); }
  // abort: completes with operation_aborted, which the awaiting coroutine sees thrown.
  void abort() { finish(asio::error::operation_aborted, R(Err{std::string("operation aborted")})); }

 private:
  void finish(std::error_code ec, R value) {
    if (!impl_) return;
    auto impl = std::move(impl_);
    impl->post(ec, std::move(value));
  }
  struct Base {
    virtual ~Base() = default;
    virtual void post(std::error_code ec, R value) = 0;
  };
  template <class H>
  struct Impl final : Base {
    explicit Impl(H h) : handler(std::move(h)), work(asio::make_work_guard(handler)) {}
    void post(std::error_code ec, R value) override {
      auto ex = work.get_executor();
      asio::post(ex, [h = std::move(handler), ec, v = std::move(value)]() mutable { std::move(h)(ec, std::move(v)); });
      work.reset();
    }
    H handler;
    // work: keeps the waiter's execution context running while the operation waits.
    asio::executor_work_guard<asio::associated_executor_t<H>> work;
  };
  std::unique_ptr<Base> impl_;
};

// make_pending_op: wraps `handler` and installs a cancellation handler in its slot, if it
// has one: cancellation (emitted on the waiter's thread) posts an abort to `strand`, so
// the operation completes promptly with operation_aborted wherever it waits.
template <class R, class Handler, class Strand>
std::shared_ptr<PendingOp<R>> make_pending_op(Handler& handler, const Strand& strand) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto op = std::make_shared<PendingOp<R>>(std::move(handler));
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<PendingOp<R>>(op), strand](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      asio::post(strand, [weak] {
        if (auto op = weak.lock()) op->abort();
      });
    });
  }
  return op;
}

}  // namespace detail

using Bytes = std::vector<std::uint8_t>;
using HeadOp = detail::PendingOp<Result<ResponseHeadIn, std::string>>;
using DataOp = detail::PendingOp<Result<std::optional<Bytes>, std::string>>;
using TrailersOp = detail::PendingOp<Result<std::optional<HeaderFields>, std::string>>;
using SendOp = detail::PendingOp<Result<Unit, std::string>>;

// StreamState: one request stream. Owned jointly by the H3Session (until the stream
// closes) and by its RequestStream; touched only on the connection's strand.
// Invariants: body bytes in `rx_buf` and `rx_handed` have not been credited back to
// the peer yet (so their sum is bounded by the stream's flow-control window); every
// body in `tx_queue` is kept until the peer acknowledged it or the stream closed.
struct StreamState : std::enable_shared_from_this<StreamState> {
  explicit StreamState(std::int64_t stream_id) : id(stream_id) {}
  const std::int64_t id;

  // Receiving side.
  HeaderFields fields;                 // header section being received
  int status = -1;                     // its :status, -1 when absent or malformed
  std::optional<ResponseHeadIn> head;  // the final response head, until handed out
  bool head_delivered = false;
  Bytes rx_buf;                  // body bytes received and not yet handed out
  std::uint64_t rx_handed = 0;   // size of the last chunk handed out (credited at the next ask)
  bool rx_eof = false;           // the whole response has been received
  std::optional<HeaderFields> trailers;
  std::optional<std::string> rx_error;  // the receiving side failed

  // Sending side.
  std::deque<std::shared_ptr<const Bytes>> tx_queue;  // bodies not yet acknowledged
  std::size_t tx_given = 0;       // leading tx_queue entries handed to nghttp3
  std::uint64_t tx_acked_front = 0;  // acknowledged bytes of tx_queue.front()
  bool fin_requested = false;
  bool fin_taken = false;         // nghttp3 has taken the end of the request
  bool tx_stopped_clean = false;  // the server stopped reading with H3_NO_ERROR
  std::optional<std::string> tx_error;  // the sending side failed

  bool closed = false;    // the stream is gone from nghttp3 and ngtcp2
  bool released = false;  // its RequestStream is gone
  bool dirty = false;     // queued for H3Session::flush
  std::optional<std::string> conn_error;  // the connection ended: why

  // At most one waiting operation of each kind.
  std::shared_ptr<HeadOp> head_op;
  std::shared_ptr<DataOp> data_op;
  std::shared_ptr<TrailersOp> trailers_op;
  std::shared_ptr<SendOp> send_op;
  bool send_op_wants_fin = false;  // send_op waits for the end (finish) rather than the body
};

// H3Session: the nghttp3 client connection over one ngtcp2 connection. All members run on
// the connection's strand. Methods returning int give 0 or an nghttp3 error code, which
// is fatal to the connection.
class H3Session {
 public:
  explicit H3Session(ngtcp2_conn* quic) : quic_(quic) {}
  H3Session(const H3Session&) = delete;
  H3Session& operator=(const H3Session&) = delete;

  // start: creates the nghttp3 client and opens and binds our control and QPACK
  // encoder/decoder streams. Err: display text.
  Result<Unit, std::string> start();

  // Transport events, called from the ngtcp2 callbacks.
  int on_stream_data(std::int64_t id, const std::uint8_t* data, std::size_t len, bool fin);
  int on_acked(std::int64_t id, std::uint64_t len);
  int on_stream_close(std::int64_t id, std::uint64_t app_error_code);
  int on_stream_reset(std::int64_t id, std::uint64_t app_error_code);
  int on_extend_max_stream_data(std::int64_t id);

  // Write side, called from the transport's write loop.
  nghttp3_ssize writev_stream(std::int64_t* id, int* fin, nghttp3_vec* vec, std::size_t veccnt);
  int add_write_offset(std::int64_t id, std::size_t n);
  void block_stream(std::int64_t id);
  void shutdown_stream_write(std::int64_t id);

  // submit_request: submits the head of `req` on the freshly opened bidirectional
  // stream `id` and returns its state. Err: display text.
  Result<std::shared_ptr<StreamState>, std::string> submit_request(std::int64_t id, const HttpRequest& req);

  // Request operations. Each parks `op` in `s` and queues `s` for flush(), which
  // completes it once its condition holds.
  void begin_recv_response(StreamState& s, std::shared_ptr<HeadOp> op);
  void begin_recv_data(StreamState& s, std::shared_ptr<DataOp> op);
  void begin_recv_trailers(StreamState& s, std::shared_ptr<TrailersOp> op);
  void begin_send_data(StreamState& s, std::shared_ptr<const Bytes> body, std::shared_ptr<SendOp> op);
  void begin_finish(StreamState& s, std::shared_ptr<SendOp> op);
  // release: the RequestStream is gone: returns all flow-control credit it held and, when
  // `shut_down` and the stream is not complete, stops and resets it with
  // H3_REQUEST_CANCELLED.
  void release(StreamState& s, bool shut_down);

  // fail_all: the connection ended with `text`: every stream's operations fail with it.
  void fail_all(const std::string& text);
  // flush: completes the operations whose conditions now hold.
  void flush();

 private:
  friend struct H3Callbacks;
  void on_closed(StreamState& s, std::uint64_t app_error_code);
  void mark(StreamState& s);
  void pump(StreamState& s);
  void credit(std::int64_t id, std::uint64_t n);
  StreamState* find(std::int64_t id);

  struct ConnDeleter {
    void operator()(nghttp3_conn* c) const { nghttp3_conn_del(c); }
  };

  ngtcp2_conn* quic_;  // owned by the QuicConnection, which outlives this session
  std::unique_ptr<nghttp3_conn, ConnDeleter> h3_;
  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::vector<std::shared_ptr<StreamState>> dirty_;
};

// h3_error_name: the registered name of an HTTP/3 or QPACK error code, with the code in
// hexadecimal, e.g. "H3_INTERNAL_ERROR (0x102)".
std::string h3_error_name(std::uint64_t code);

}  // namespace quicdial
