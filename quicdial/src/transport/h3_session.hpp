// h3_session.hpp: the HTTP/3 side of one QUIC connection (nghttp3 glue), the state of
// its request streams, and the suspended operations that request coroutines wait in.
#pragma once

#include <asio.hpp>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>

#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "buffer_recycler.hpp"
#include "http_request.hpp"
#include "result.hpp"

namespace quicdial {

// HeaderFields: (name, value) pairs in received order; names as received (lower case in
// HTTP/3), values raw bytes.
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

using Bytes = std::vector<std::uint8_t>;

// BodyLayout: the shape of the buffers that received body bytes go into, chosen by the
// layer above so that it can hand them on without a copy: each buffer (a piece) starts
// with `headroom` bytes of unspecified content, room for a header of that layer's own,
// followed by 1 to `max_piece` body bytes. Whole pieces (headroom + max_piece bytes) come
// from `recycler` when one is given, so that whoever consumes them can give them back;
// smaller ones are allocated to fit. Invariant: max_piece > 0.
struct BodyLayout {
  std::size_t headroom = 0;
  std::size_t max_piece = 65536;
  BufferRecycler* recycler = nullptr;
};

// BodyPieces: received response body bytes, in order, in pieces shaped by the session's
// BodyLayout.
using BodyPieces = std::vector<Bytes>;

// BodyChunk: what one RequestStream::recv_body hands out: the body bytes received since
// the previous call and, once the response is complete, its end and trailers, so that a
// response received whole takes one call. `pieces` is empty only when `end` is set.
struct BodyChunk {
  BodyPieces pieces;
  bool end = false;                      // no body bytes follow; `trailers` is final
  std::optional<HeaderFields> trailers;  // when `end`: the trailer section, if one was sent
};

// ResponseHeadIn: a final (non-1xx) response head.
struct ResponseHeadIn {
  std::uint16_t status = 0;
  HeaderFields headers;
  // whole_body: when asked for (RequestStream::recv_response) and the whole response had
  // arrived by the time the head was handed out: all of its body, its end and trailers,
  // as one recv_body would give them; a small response then takes one step.
  std::optional<BodyChunk> whole_body;
};

namespace detail {

// PendingOp<R>: one suspended asynchronous operation that completes with
// (error_code, R). It is made on the waiter's thread, then touched only on the
// connection's strand. Completion posts the handler to the waiter's own executor, never
// runs it inline, and happens at most once: complete() and abort() after the first are
// no-ops. R must be constructible from Err<std::string>. Made by make_pending_op, which
// keeps the handler in the same allocation (PendingOpFor).
template <class R>
class PendingOp {
 public:
  virtual ~PendingOp() = default;
  PendingOp(const PendingOp&) = delete;
  PendingOp& operator=(const PendingOp&) = delete;

  bool done() const { return done_; }
  // The value is passed on by reference up to the posted handler, which holds the one
  // copy: a response head is not free to move.
  void complete(R&& value) { finish({}, std::move(value)); }
  // abort: completes with operation_aborted, which the awaiting coroutine sees thrown.
  void abort() { finish(asio::error::operation_aborted, R(Err{std::string("operation aborted")})); }

 protected:
  PendingOp() = default;
  virtual void post(std::error_code ec, R&& value) = 0;

 private:
  void finish(std::error_code ec, R&& value) {
    if (done_) return;
    done_ = true;
    post(ec, std::move(value));
  }
  bool done_ = false;
};

// PendingOpFor<R, H>: a PendingOp holding its handler of type H.
template <class R, class H>
class PendingOpFor final : public PendingOp<R> {
 public:
  explicit PendingOpFor(H h) : handler_(std::move(h)), work_(asio::make_work_guard(handler_)) {}

 private:
  void post(std::error_code ec, R&& value) override {
    auto ex = work_.get_executor();
    asio::post(ex, [h = std::move(handler_), ec, v = std::move(value)]() mutable { std::move(h)(ec, std::move(v)); });
    work_.reset();
  }
  H handler_;
  // work_: keeps the waiter's execution context running while the operation waits.
  asio::executor_work_guard<asio::associated_executor_t<H>> work_;
};

// post_abort_on_cancel: when `slot` is connected, a cancellation (emitted on the waiter's
// thread) posts `op->abort()` to `strand`, should `op` still exist then, so that the
// operation completes promptly with operation_aborted wherever it waits.
template <class Op, class Strand>
void post_abort_on_cancel(asio::cancellation_slot slot, const std::shared_ptr<Op>& op, const Strand& strand) {
  if (!slot.is_connected()) return;
  slot.assign([weak = std::weak_ptr<Op>(op), strand](asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    asio::post(strand, [weak] {
      if (auto op = weak.lock()) op->abort();
    });
  });
}

// new_pending_op: wraps `handler`, with no cancellation installed (see make_pending_op).
template <class R, class Handler>
std::shared_ptr<PendingOp<R>> new_pending_op(Handler& handler) {
  return std::allocate_shared<PendingOpFor<R, std::decay_t<Handler>>>(handler_memory::Recycling<void>{},
                                                                      std::move(handler));
}

// make_pending_op: wraps `handler`; cancelling it aborts the operation on `strand` (see
// post_abort_on_cancel).
template <class R, class Handler, class Strand>
std::shared_ptr<PendingOp<R>> make_pending_op(Handler& handler, const Strand& strand) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto op = new_pending_op<R>(handler);
  post_abort_on_cancel(slot, op, strand);
  return op;
}

}  // namespace detail

using HeadOp = detail::PendingOp<Result<ResponseHeadIn, std::string>>;
using DataOp = detail::PendingOp<Result<BodyChunk, std::string>>;
using SendOp = detail::PendingOp<Result<Unit, std::string>>;

// StreamState: one request stream. Owned jointly by the H3Session (until the stream
// closes) and by its RequestStream; touched only on the connection's strand.
// Invariants: the body bytes in `rx_pieces` (`rx_buffered` of them) and the
// `rx_handed` ones have not been credited back to the peer yet (so their sum is bounded
// by the stream's flow-control window); only the last piece of `rx_pieces` may have room
// left (asserted as pieces are filled); every body in `tx_queue` is kept until the peer
// acknowledged it or the stream closed.
struct StreamState : std::enable_shared_from_this<StreamState> {
  explicit StreamState(std::int64_t stream_id) : id(stream_id) {}
  const std::int64_t id;

  // Receiving side.
  HeaderFields fields;                 // header section being received
  int status = -1;                     // its :status, -1 when absent or malformed
  std::optional<ResponseHeadIn> head;  // the final response head, until handed out
  bool head_delivered = false;
  bool head_takes_body = false;   // the waiting head_op takes a complete body along
  BodyPieces rx_pieces;           // body bytes received and not yet handed out
  std::uint64_t rx_buffered = 0;  // body bytes in rx_pieces (headroom not counted)
  std::uint64_t rx_total = 0;     // body bytes received in all: sizes new pieces
  std::uint64_t rx_handed = 0;    // body bytes last handed out (credited at the next ask)
  std::uint64_t rx_expected = 0;  // the final response's content-length, 0 when unknown
  bool rx_eof = false;            // the whole response has been received
  std::optional<HeaderFields> trailers;
  std::optional<std::string> rx_error;  // the receiving side failed

  // Sending side.
  // tx_queue: bodies not yet acknowledged, oldest first; a vector, which (unlike a deque)
  // allocates nothing for a request without body. It holds one body or very few.
  std::vector<std::shared_ptr<const Bytes>> tx_queue;
  std::size_t tx_given = 0;          // leading tx_queue entries handed to nghttp3 whole
  std::size_t tx_given_off = 0;      // bytes of tx_queue[tx_given] handed so far (a slice)
  std::uint64_t tx_acked_front = 0;  // acknowledged bytes of tx_queue.front()
  std::uint64_t tx_written = 0;      // stream bytes (frames included) ngtcp2 has taken
  bool tx_all_written = false;       // ngtcp2 has taken the end of the request
  bool tx_gave_way = false;          // read_data gave way at this slice boundary (see give_way)
  bool fin_requested = false;
  bool fin_taken = false;               // nghttp3 has taken the end of the request
  bool tx_stopped_clean = false;        // the server stopped reading with H3_NO_ERROR
  std::optional<std::string> tx_error;  // the sending side failed

  bool closed = false;  // the stream is gone from nghttp3 and ngtcp2
  // quic_closed: ngtcp2 has closed the stream (both sides done); nghttp3 may still hold
  // received bytes of it that wait for the QPACK encoder stream (see on_stream_close).
  bool quic_closed = false;
  bool released = false;                  // its RequestStream is gone
  bool dirty = false;                     // queued for H3Session::flush
  std::optional<std::string> conn_error;  // the connection ended: why

  // At most one waiting operation of each kind.
  std::shared_ptr<HeadOp> head_op;
  std::shared_ptr<DataOp> data_op;
  std::shared_ptr<SendOp> send_op;
  bool send_op_wants_fin = false;  // send_op waits for the end (finish) rather than the body
};

// H3Session: the nghttp3 client connection over one ngtcp2 connection. All members run on
// the connection's strand. Methods returning int give 0 or an nghttp3 error code, which
// is fatal to the connection.
class H3Session {
 public:
  H3Session(ngtcp2_conn* quic, BodyLayout layout) : quic_(quic), layout_(layout) { assert(layout_.max_piece > 0); }
  H3Session(const H3Session&) = delete;
  H3Session& operator=(const H3Session&) = delete;

  // confine_to: from now on every operation asserts `confined(owner)`: that the caller is
  // where the connection's state may be touched (its strand, or in place on its loop).
  void confine_to(const void* owner, bool (*confined)(const void*)) {
    owner_ = owner;
    confined_ = confined;
  }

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
  // add_write_offset: ngtcp2 took `n` bytes of stream `id`; `end` when they included the
  // stream's end.
  int add_write_offset(std::int64_t id, std::size_t n, bool end);
  // end_write_pass: the transport's write pass is over: the streams that gave way to
  // fresh ones in it are offered again. True when there were any, so that another pass
  // should follow.
  bool end_write_pass();
  void block_stream(std::int64_t id);
  // on_write_shut: ngtcp2 refused to write on stream `id` because its sending side is
  // shut (by us, or by the server's STOP_SENDING): nghttp3 stops offering it.
  void on_write_shut(std::int64_t id);
  // on_stop_sending: the server sent STOP_SENDING with `app_error_code` on stream `id`
  // (ngtcp2 has taken the packet in and shut the stream's sending side). H3_NO_ERROR: it
  // answers without the rest of the request, whose sending ends as a success. Any other
  // code: a waiting send and the wait for the response head fail at once (a head that has
  // already arrived is still handed out). Repeats change nothing.
  void on_stop_sending(std::int64_t id, std::uint64_t app_error_code);

  // submit_request: submits the head of `req` on the freshly opened bidirectional
  // stream `id` and returns its state; with `end_stream` the head ends the request.
  // Err: display text.
  Result<std::shared_ptr<StreamState>, std::string> submit_request(std::int64_t id, const HttpRequest& req,
                                                                   bool end_stream);

  // Request operations. Each parks `op` in `s` and queues `s` for flush(), which
  // completes it once its condition holds.
  void begin_recv_response(StreamState& s, std::shared_ptr<HeadOp> op, bool take_whole_body);
  void begin_recv_data(StreamState& s, std::shared_ptr<DataOp> op);
  // begin_send_data: with `last`, `body` ends the request (finish then waits for nothing).
  void begin_send_data(StreamState& s, std::shared_ptr<const Bytes> body, bool last, std::shared_ptr<SendOp> op);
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
  // fresh_waiting: whether a request stream other than `s` has written less than
  // kFreshBytes and has more to write (its head, body or end).
  bool fresh_waiting(const StreamState& s) const;
  // give_way: whether `s`, about to hand out its next body slice, should wait for the
  // end of this write pass instead (it has written kFreshBytes, a fresh stream waits, and
  // it did not give way at this slice yet); it is then resumed by end_write_pass.
  bool give_way(StreamState& s);

  struct ConnDeleter {
    void operator()(nghttp3_conn* c) const { nghttp3_conn_del(c); }
  };

  // assert_confined: the confinement that confine_to set up holds (assertion builds).
  void assert_confined() const { assert(!confined_ || confined_(owner_)); }

  ngtcp2_conn* quic_;            // owned by the QuicConnection, which outlives this session
  const void* owner_ = nullptr;  // see confine_to
  bool (*confined_)(const void*) = nullptr;
  const BodyLayout layout_;
  std::unique_ptr<nghttp3_conn, ConnDeleter> h3_;
  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::vector<std::shared_ptr<StreamState>> dirty_;     // streams marked for flush
  std::vector<std::shared_ptr<StreamState>> flushing_;  // the batch flush is pumping
  std::vector<std::int64_t> gave_way_;                  // streams to resume at end_write_pass
};

// h3_error_name: the registered name of an HTTP/3 or QPACK error code, with the code in
// hexadecimal, e.g. "H3_INTERNAL_ERROR (0x102)".
std::string h3_error_name(std::uint64_t code);

}  // namespace quicdial
