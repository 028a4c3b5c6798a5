// quic_connection.hpp: one QUIC connection (UDP socket, ngtcp2 connection, timer and
// HTTP/3 session) with the awaitable API that request coroutines use.
#pragma once

#include <asio.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http_request.hpp"
#include "h3_session.hpp"
#include "quic_frames.hpp"
#include "result.hpp"
#include "runtime.hpp"
#include "tls_session.hpp"
#include "udp_socket.hpp"

namespace quicdial {

class RequestStream;

// Exchange: what QuicConnection::exchange gives: the request's stream and the response
// head (with the whole response when it had arrived, as recv_response(true) gives it).
struct Exchange {
  std::shared_ptr<RequestStream> stream;
  ResponseHeadIn head;
};

// ExchangeFailure: why an exchange failed, as display text for the stage "h3"; `opened`
// tells whether the stream had been opened, and so whether the request may have reached
// the server.
struct ExchangeFailure {
  ExchangeFailure(std::string t, bool o = false) : text(std::move(t)), opened(o) {}
  std::string text;
  bool opened;
};

// IoBuffer: a fixed-size byte buffer of its own anonymous memory mapping: making one
// costs a mapping, not the zeroing of all its bytes that a vector would do (pages are
// faulted in as the buffer is used), which counts when a burst of requests dials many
// connections at once; release() gives every page back to the system at once, which the
// heap would not do for blocks of this size. Throws std::bad_alloc when mapping fails.
class IoBuffer {
 public:
  explicit IoBuffer(std::size_t size);
  ~IoBuffer() { release(); }
  IoBuffer(const IoBuffer&) = delete;
  IoBuffer& operator=(const IoBuffer&) = delete;
  std::uint8_t* data() { return data_; }
  std::size_t size() const { return size_; }
  // release: unmaps the buffer; size() is 0 from then on.
  void release();

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// QuicConnection: one QUIC connection over its own UDP socket. All ngtcp2 and nghttp3
// state is confined to the connection's strand (no locks around it); the public members
// may be called from any thread. Made by dial and owned through shared_ptr by the
// PooledConn; every RequestStream holds a shared_ptr too. The socket, timer and strand
// handlers hold only weak references, so the connection is destroyed once its owners
// let go (after close(), or silently when it already ended).
//
// Every awaitable honours per-operation cancellation: when the awaiting coroutine is
// cancelled, the operation completes promptly with operation_aborted and the
// connection is left as it was (an open_request cancelled while it waits for stream
// credit opens no stream). Awaitables complete on the awaiting coroutine's executor.
class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
  struct Private {};

 public:
  // create: makes the UDP socket (see UdpSocket::open) and the ngtcp2 client connection
  // with a TLS session from `config` for `server_name`; nothing is sent yet.
  // Failures: {internal, "UDP bind: <error text>"} for the socket;
  // {bad-request, "dial: <text>"} when the connection cannot be started (an
  // unspecified remote address or port 0, a TLS session that cannot be made, ngtcp2
  // refusing the connection).
  static Result<std::shared_ptr<QuicConnection>, RequestError> create(asio::io_context::executor_type ex,
                                                                      asio::ip::udp::endpoint remote,
                                                                      std::string server_name,
                                                                      std::shared_ptr<const ClientConfig> config,
                                                                      BodyLayout body_layout = {});

  QuicConnection(Private, asio::io_context::executor_type ex, UdpSocket socket,
                 std::shared_ptr<const ClientConfig> config, BodyLayout body_layout);
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // handshake: starts the connection and waits until its QUIC/TLS handshake completes.
  // Err is the display text for the stage "connect": "timed out" when the server did not
  // answer within the idle timeout; the TLS library's text for a TLS failure (one with
  // "certificate" for a verification failure, one with "alert" for an alert from the
  // server); "connection refused ..." or "... unreachable" for ICMP errors on the
  // socket; "connection closed by peer: ..." when the server closed the connection.
  // Call once.
  asio::awaitable<Result<Unit, std::string>> handshake();

  // start_h3: HTTP/3 set-up (nghttp3 client, control and QPACK encoder/decoder streams).
  // It is made as the handshake completes, so that the server's first streams find it;
  // this reports its outcome. Err: display text for the stage "h3".
  asio::awaitable<Result<Unit, std::string>> start_h3();

  // local_endpoint: as the socket reports it: the wildcard address and the chosen port.
  asio::ip::udp::endpoint local_endpoint() const { return socket_.local_endpoint(); }
  asio::ip::udp::endpoint remote_endpoint() const { return socket_.remote_endpoint(); }
  // body_layout: the shape of the response body pieces its requests hand out.
  const BodyLayout& body_layout() const { return body_layout_; }

  // finished: the connection has ended (closed by the peer, idle timeout, protocol
  // error, failed handshake, or close()). Thread-safe.
  bool finished() const { return finished_.load(std::memory_order_acquire); }

  // close: stops driving the connection and sends CONNECTION_CLOSE with application error
  // code 0 and reason "done"; every open stream fails with "connection closed: done".
  // Thread-safe, non-blocking, idempotent.
  void close();

  // open_request: opens a bidirectional request stream and submits the request head
  // (HEADERS); the request stays open for send_data/finish, or, with `end_stream`, the
  // head also ends it (a request without body: HEADERS and FIN leave in one packet;
  // finish then succeeds at once). Waits for stream credit while the server's stream
  // limit is used up. Err: display text for the stage "h3" (connection ended or closing,
  // HTTP/3 not set up, head refused by nghttp3).
  asio::awaitable<Result<std::shared_ptr<RequestStream>, std::string>> open_request(HttpRequest req,
                                                                                    bool end_stream = false);

  // send_opened_now: on a request loop's thread, outside the connections' handlers:
  // writes at once what the streams opened in place on this thread since the last call
  // have to send (their heads), rather than when the writes queued for them come up on
  // the loop. Those queued writes stay, and find less or nothing to send.
  static void send_opened_now();

  // exchange: a request without body in one step on the connection: open_request(req,
  // true) and, on the stream it opens, recv_response(true), with no hand-over back to the
  // caller in between. Failures are theirs; ExchangeFailure::opened tells which failed.
  // Cancelled while it waits, it opens no stream, or stops and resets the one it opened.
  // Called on the connection's own loop (see in_place), it opens the stream at once; its
  // head then leaves with send_opened_now or the write queued for it. `req` is moved
  // from when the returned awaitable is first awaited, so it must live until then, as a
  // temporary or local of the awaiting expression does; it is moved only once, into the
  // operation, since a request's strings and header list are not free to move.
  asio::awaitable<Result<Exchange, ExchangeFailure>> exchange(HttpRequest&& req);

 private:
  friend class RequestStream;
  friend struct QuicCallbacks;

  enum class Phase { idle, handshaking, established, ended };
  using OpenOp = detail::PendingOp<Result<std::shared_ptr<RequestStream>, std::string>>;
  using ExchangeOp = detail::PendingOp<Result<Exchange, ExchangeFailure>>;

  // ExchangeHead: the head wait of an exchange, parked on its stream as recv_response's
  // would be; it completes the exchange's own operation with the stream and the head.
  // Until then it holds the stream's RequestStream, which it lets go of when it completes
  // in any other way (aborted: the stream is then stopped and reset). Strand only.
  class ExchangeHead final : public HeadOp {
   public:
    ExchangeHead(std::shared_ptr<ExchangeOp> outer, HttpRequest&& request)
        : outer_(std::move(outer)), request_(std::move(request)) {}
    void hold(std::shared_ptr<RequestStream> stream) { stream_ = std::move(stream); }
    const HttpRequest& request() const { return request_; }
    bool outer_done() const { return outer_->done(); }
    ExchangeOp& outer() { return *outer_; }

   private:
    void post(std::error_code ec, Result<ResponseHeadIn, std::string>&& head) override;
    std::shared_ptr<ExchangeOp> outer_;
    std::shared_ptr<RequestStream> stream_;
    HttpRequest request_;  // the request head to open the stream with
  };

  // OpenWaiter: a request waiting to be opened: an open_request (`op`) with its `request`,
  // or an exchange (`exchange`), which holds its own; exactly one of the two set.
  struct OpenWaiter {
    std::shared_ptr<OpenOp> op;
    std::shared_ptr<ExchangeHead> exchange;
    HttpRequest request;  // empty for an exchange
    bool end_stream = false;
  };

  // in_place: whether strand work may run right where it is asked for, without a post:
  // the caller is the one thread of the connection's loop (a request task on the loop of
  // its pool key) and is not inside one of the connection's own handlers, where it would
  // re-enter a step half done.
  bool in_place() const {
    return runs_alone_here(strand_.get_inner_executor().context()) && !strand_.running_in_this_thread();
  }

  // confined: whether the caller may touch the connection's ngtcp2 and nghttp3 state: it
  // runs on the strand, or in place on the connection's loop (see in_place). Every entry
  // to that state asserts it.
  bool confined() const {
    return strand_.running_in_this_thread() || runs_alone_here(strand_.get_inner_executor().context());
  }

  // async_on_strand: an awaitable operation completing with (error_code, R): `start(op)`
  // runs on the strand unless the waiter was cancelled first, then settle() runs.
  template <class R, class Start>
  auto async_on_strand(Start start) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, R)>(
        [self = shared_from_this()](auto handler, Start start) {
          auto op = detail::make_pending_op<R>(handler, self->strand_);
          asio::post(self->strand_, [self, op = std::move(op), start = std::move(start)]() mutable {
            if (!op->done()) start(*self, std::move(op));
            self->settle();
          });
        },
        asio::use_awaitable, std::move(start));
  }

  static ngtcp2_tstamp now_ts();  // steady clock, nanoseconds: ngtcp2's timestamps and the timer's
  Result<Unit, std::string> init_ngtcp2(const std::string& server_name);
  // Strand-only members.
  void start_connection_driver();  // connection_driver.cpp: the driver runs until end()
  void wait_readable();
  void on_readable();
  // read_packet: ngtcp2_conn_read_pkt for one datagram, then the request streams hear of
  // the STOP_SENDING frames it held. Returns ngtcp2's result.
  int read_packet(const std::uint8_t* data, std::size_t len, ngtcp2_tstamp ts);
  void on_timer();
  void on_expired();
  void arm_timer();
  void write_pending();
  bool send_batch(std::size_t len, std::size_t segment);
  void on_writable();
  void settle();
  void post_write();
  void complete_settled();
  void open_waiting_streams();
  bool try_open(OpenWaiter& w);
  void on_socket_error(int err);
  void handle_read_error(int rv);
  void handle_fatal(int liberr, const char* context);
  void end(std::string stream_text, std::string handshake_text);
  void send_close(const ngtcp2_connection_close_error& ccerr);
  void release_stream(std::shared_ptr<StreamState> s);
  // send_stall.cpp: a window that ngtcp2 will never free, and the move out of it.
  // watch_send_stall: after each write pass: notes when the window is full with nothing
  // ngtcp2 would probe for. send_stall_deadline: when on_expired should call
  // on_send_stall, UINT64_MAX for never. on_send_stall: moves the connection to a fresh
  // local port if the state has held since.
  void watch_send_stall(ngtcp2_tstamp ts);
  ngtcp2_tstamp send_stall_deadline() const;
  void on_send_stall(ngtcp2_tstamp ts);

  // ngtcp2 events.
  int on_recv_crypto_data(ngtcp2_crypto_level level, const std::uint8_t* data, std::size_t len);
  int on_handshake_completed();

  struct ConnDeleter {
    void operator()(ngtcp2_conn* c) const { ngtcp2_conn_del(c); }
  };

  // strand_: over the loop's own executor type, not a type-erased one: a strand asks its
  // executor whether it may block at every step, which a type-erased executor answers
  // with a heap allocation.
  asio::strand<asio::io_context::executor_type> strand_;
  UdpSocket socket_;
  // socket_serial_: counts the sockets the connection has had (see send_stall.cpp); a
  // readiness wait of an earlier one that completed before it was closed is ignored.
  std::uint32_t socket_serial_ = 0;
  asio::steady_timer timer_;
  std::shared_ptr<const ClientConfig> config_;  // keeps the TLS credentials alive
  const BodyLayout body_layout_;                // of the HTTP/3 session's response bodies
  TlsSession tls_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  sockaddr_storage local_sa_{};  // ngtcp2's path points at these two
  sockaddr_storage remote_sa_{};
  ngtcp2_path path_{};
  std::unique_ptr<ngtcp2_conn, ConnDeleter> conn_;
  std::unique_ptr<H3Session> h3_;  // made as the handshake completes; lives until destruction
  std::atomic<bool> finished_{false};

  Phase phase_ = Phase::idle;
  std::string end_text_;        // why the connection ended, for streams
  std::string handshake_text_;  // why the handshake failed
  std::optional<std::string> h3_setup_error_;
  std::shared_ptr<detail::PendingOp<Result<Unit, std::string>>> handshake_op_;
  std::deque<OpenWaiter> open_waiters_;
  // Error details recorded by callbacks for the failure that follows them.
  int tls_error_ = 0;           // GnuTLS error code of a failed handshake step
  int h3_liberr_ = 0;           // nghttp3 error code
  std::string callback_error_;  // our own text
  bool stateless_reset_ = false;
  std::vector<StopSending> stops_;  // STOP_SENDING frames of the datagram being read

  // SendStall: an episode of a full congestion window with no loss-detection timer (see
  // send_stall.cpp). Invariant: `since` is UINT64_MAX exactly when no episode is under way,
  // and then the other fields hold their defaults.
  struct SendStall {
    ngtcp2_tstamp since = UINT64_MAX;     // when the state was first seen
    ngtcp2_tstamp deadline = UINT64_MAX;  // when the connection moves if it still holds
    std::uint64_t bytes_in_flight = 0;    // ngtcp2's count then: any change is progress
    bool moved = false;                   // the move was made or tried in this episode
  };
  SendStall stall_;

  bool send_blocked_ = false;  // a batch waits in tx_buf_ for the socket to drain
  std::size_t blocked_len_ = 0;
  std::size_t blocked_segment_ = 0;
  bool gso_ = true;                          // batches go out in one UDP GSO send each
  ngtcp2_tstamp armed_expiry_ = UINT64_MAX;  // deadline of the pending timer wait, UINT64_MAX for none
  bool expiry_posted_ = false;               // an on_expired handler is queued on the strand
  bool write_posted_ = false;                // a write_pending handler is queued on the strand
  bool send_soon_ = false;                   // listed for send_opened_now on this thread
  // tx_buf_: room for a batch of packets (see write_pending). rx_buf_: one datagram or
  // one coalesced run of datagrams (UDP GRO).
  IoBuffer tx_buf_;
  IoBuffer rx_buf_;
};

}  // namespace quicdial
