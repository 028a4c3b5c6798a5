// quic_connection.cpp: QuicConnection's set-up, its ngtcp2 and TLS callbacks, and the
// operations it offers request coroutines. The connection driver is in connection_driver.cpp.
#include "quic_connection.hpp"

#include "request_stream.hpp"

#include <cassert>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <sstream>

#include "platform.hpp"
#include "quic_frames.hpp"

namespace quicdial {

namespace {

constexpr std::size_t kTxBufSize = 64 * 1024;
constexpr std::size_t kRxBufSize = 64 * 1024;
constexpr std::uint64_t kMiB = 1024 * 1024;

void random_bytes(std::uint8_t* dest, std::size_t len) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

// t_stops: while this thread is inside ngtcp2_conn_read_pkt for a connection, where the
// STOP_SENDING frames of the packets it decrypts go (ngtcp2's decrypt callback carries no
// user data); null otherwise.
thread_local std::vector<StopSending>* t_stops = nullptr;

// t_send_soon: the connections of this thread that opened streams in place since the last
// send_opened_now, each listed once (QuicConnection::send_soon_).
thread_local std::vector<std::weak_ptr<QuicConnection>> t_send_soon;

}  // namespace

IoBuffer::IoBuffer(std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(p);
  size_ = size;
}

void IoBuffer::release() {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

// QuicCallbacks: the ngtcp2 callbacks; each casts user_data and calls a member.
struct QuicCallbacks {
  static QuicConnection& self(void* ud) { return *static_cast<QuicConnection*>(ud); }
  // h3: maps an nghttp3 result to the ngtcp2 callback result, noting the error.
  static int h3(QuicConnection& q, int rv) {
    if (rv == 0) return 0;
    q.h3_liberr_ = rv;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }

  static int recv_crypto_data(ngtcp2_conn*, ngtcp2_crypto_level level, std::uint64_t, const std::uint8_t* data,
                              std::size_t len, void* ud) {
    return self(ud).on_recv_crypto_data(level, data, len);
  }
  static int handshake_completed(ngtcp2_conn*, void* ud) { return self(ud).on_handshake_completed(); }
  static int recv_stream_data(ngtcp2_conn* c, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* ud, void*) {
    auto& q = self(ud);
    if (!q.h3_) {  // no HTTP/3 session (its set-up failed): drop the data, keep credit flowing
      ngtcp2_conn_extend_max_stream_offset(c, id, len);
      ngtcp2_conn_extend_max_offset(c, len);
      return 0;
    }
    return h3(q, q.h3_->on_stream_data(id, data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN));
  }
  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t len, void* ud,
                                      void*) {
    auto& q = self(ud);
    return q.h3_ ? h3(q, q.h3_->on_acked(id, len)) : 0;
  }
  static int stream_close(ngtcp2_conn* c, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud, void*) {
    auto& q = self(ud);
    if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
    const int rv = q.h3_ ? q.h3_->on_stream_close(id, code) : 0;
    // The server may open another unidirectional stream in place of a closed one.
    if (!ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(c, id)) ngtcp2_conn_extend_max_streams_uni(c, 1);
    return h3(q, rv);
  }
  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
    auto& q = self(ud);
    return q.h3_ ? h3(q, q.h3_->on_stream_reset(id, code)) : 0;
  }
  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
    auto& q = self(ud);
    return q.h3_ ? h3(q, q.h3_->on_extend_max_stream_data(id)) : 0;
  }
  static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
    self(ud).stateless_reset_ = true;
    return 0;
  }
  // decrypt: ngtcp2's crypto helper; a 1-RTT packet (short header: first bit clear) that
  // it decrypts is then walked for STOP_SENDING frames, as the only way to learn of them.
  // The AEAD has authenticated the packet by then.
  static int decrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                     const std::uint8_t* ciphertext, std::size_t ciphertextlen, const std::uint8_t* nonce,
                     std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen) {
    const int rv =
        ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen);
    if (rv == 0 && t_stops && aadlen > 0 && !(aad[0] & 0x80) && ciphertextlen >= aead->max_overhead) {
      find_stop_sending({dest, ciphertextlen - aead->max_overhead}, *t_stops);
    }
    return rv;
  }
  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }
};

Result<std::shared_ptr<QuicConnection>, RequestError> QuicConnection::create(asio::io_context::executor_type ex,
                                                                             asio::ip::udp::endpoint remote,
                                                                             std::string server_name,
                                                                             std::shared_ptr<const ClientConfig> config,
                                                                             BodyLayout body_layout) {
  auto socket = UdpSocket::open(ex, remote);
  if (!socket) return Err{RequestError{codes::internal, "UDP bind: " + socket.error()}};
  if (remote.address().is_unspecified() || remote.port() == 0) {
    std::ostringstream text;
    text << "dial: invalid remote address: " << remote;
    return Err{RequestError{codes::bad_request, text.str()}};
  }
  auto conn = std::make_shared<QuicConnection>(Private{}, std::move(ex), std::move(socket).value(), std::move(config),
                                               body_layout);
  if (auto started = conn->init_ngtcp2(server_name); !started) {
    return Err{RequestError{codes::bad_request, "dial: " + started.error()}};
  }
  return conn;
}

QuicConnection::QuicConnection(Private, asio::io_context::executor_type ex, UdpSocket socket,
                               std::shared_ptr<const ClientConfig> config, BodyLayout body_layout)
    : strand_(asio::make_strand(ex)),
      socket_(std::move(socket)),
      timer_(strand_),
      config_(std::move(config)),
      body_layout_(body_layout),
      tx_buf_(kTxBufSize),
      rx_buf_(kRxBufSize) {}

QuicConnection::~QuicConnection() = default;

Result<Unit, std::string> QuicConnection::init_ngtcp2(const std::string& server_name) {
  auto tls = new_tls_session(*config_, server_name);
  if (!tls) return Err{"TLS session: " + tls.error()};
  tls_ = std::move(tls).value();
  if (ngtcp2_crypto_gnutls_configure_client_session(tls_.get()) != 0) {
    return Err{std::string("TLS session: QUIC set-up failed")};
  }
  conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
    return static_cast<QuicConnection*>(ref->user_data)->conn_.get();
  };
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(tls_.get(), &conn_ref_);

  std::memcpy(&local_sa_, socket_.local_sockaddr(), socket_.local_socklen());
  std::memcpy(&remote_sa_, socket_.remote_sockaddr(), socket_.remote_socklen());
  path_.local = {reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_), socket_.local_socklen()};
  path_.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_), socket_.remote_socklen()};

  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  random_bytes(dcid.data, dcid.datalen);
  scid.datalen = 17;
  random_bytes(scid.data, scid.datalen);

  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = QuicCallbacks::recv_crypto_data;
  cb.handshake_completed = QuicCallbacks::handshake_completed;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = QuicCallbacks::decrypt;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = QuicCallbacks::recv_stream_data;
  cb.acked_stream_data_offset = QuicCallbacks::acked_stream_data_offset;
  cb.stream_close = QuicCallbacks::stream_close;
  cb.recv_stateless_reset = QuicCallbacks::recv_stateless_reset;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.rand = QuicCallbacks::rand;
  cb.get_new_connection_id = QuicCallbacks::get_new_connection_id;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = QuicCallbacks::stream_reset;
  cb.extend_max_stream_data = QuicCallbacks::extend_max_stream_data;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  // Only the idle timeout bounds a handshake, as for every other wait.
  settings.handshake_timeout = UINT64_MAX;
  // A request stream's window stays at its initial size: ngtcp2 0.12's auto-tuning of
  // stream windows can advertise more credit than it then enforces. When a
  // MAX_STREAM_DATA with a grown window does not fit the packet, the frame stays queued
  // and is sent later, but the limit ngtcp2 checks incoming data against is set only by
  // the next MAX_STREAM_DATA it builds, which carries no growth once the window is at
  // its cap (or the last update is more than two round trips old): a server that uses the
  // credit it was given then fails the connection with FLOW_CONTROL_ERROR. The
  // connection window sets its limit as it builds the frame, and may grow.
  settings.max_stream_window = 0;
  settings.max_window = 24 * kMiB;
  // Every packet that asks for an acknowledgement gets one in our next write (the default
  // waits for a second one or the acknowledgement delay): a server returns the credit for
  // a new request stream only once it knows its response arrived, and a response of a
  // small request fits in one packet.
  settings.ack_thresh = 1;
  // Path MTU probes larger than the path must be dropped, not fragmented; where the socket
  // cannot refuse fragmentation, packets keep QUIC's minimum payload of 1200 bytes.
  settings.no_pmtud = platform::udp_dont_fragment() ? 0 : 1;

  // Transport parameters, the windows of a mainstream QUIC client: a request stream may
  // hold 1.25 MiB unread (not auto-tuned, see settings.max_stream_window, so memory per
  // request stays bounded), streams the server opens get 256 KiB, the connection 15 MiB
  // (a dozen streams at full window; auto-tuned up to settings.max_window). The stream
  // counts are what the server may open toward us: its control and QPACK streams, and
  // any bidirectional stream, which HTTP/3 then refuses. max_idle_timeout is the
  // config's milliseconds in nanoseconds, 0 meaning none, capped at 2^62 ns so that
  // ngtcp2's deadline arithmetic cannot overflow.
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = 1280 * 1024;
  params.initial_max_stream_data_bidi_remote = 256 * 1024;
  params.initial_max_stream_data_uni = 256 * 1024;
  params.initial_max_data = 15 * kMiB;
  params.initial_max_streams_bidi = 100;
  params.initial_max_streams_uni = 100;
  constexpr std::uint64_t kMaxIdleNs = std::uint64_t{1} << 62;
  params.max_idle_timeout = config_->idle_timeout_ms >= kMaxIdleNs / NGTCP2_MILLISECONDS
                                ? kMaxIdleNs
                                : config_->idle_timeout_ms * NGTCP2_MILLISECONDS;

  ngtcp2_conn* c = nullptr;
  const int rv =
      ngtcp2_conn_client_new(&c, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, this);
  if (rv != 0) return Err{std::string(ngtcp2_strerror(rv))};
  conn_.reset(c);
  ngtcp2_conn_set_tls_native_handle(c, tls_.get());
  return Unit{};
}

int QuicConnection::read_packet(const std::uint8_t* data, std::size_t len, ngtcp2_tstamp ts) {
  assert(confined());
  ngtcp2_pkt_info pi{};
  t_stops = &stops_;
  const int rv = ngtcp2_conn_read_pkt(conn_.get(), &path_, &pi, data, len, ts);
  t_stops = nullptr;
  // Told only now that ngtcp2 has taken the packet in: the request ends or goes on while
  // no ngtcp2 call is under way. A packet it refused ends the connection instead.
  if (!stops_.empty()) {
    if (rv == 0 && h3_) {
      for (const StopSending& f : stops_) h3_->on_stop_sending(f.stream_id, f.app_error_code);
    }
    stops_.clear();
  }
  return rv;
}

int QuicConnection::on_recv_crypto_data(ngtcp2_crypto_level level, const std::uint8_t* data, std::size_t len) {
  // As ngtcp2_crypto_recv_crypto_data_cb does, but keeping GnuTLS's error code, which is
  // what tells a certificate failure from other handshake failures. A non-fatal result
  // of gnutls_handshake_write is no failure, as for gnutls_handshake: GnuTLS answers
  // GNUTLS_E_AGAIN when the bytes end inside a handshake message. That happens after
  // every handshake in which the client presented a certificate: the server's
  // NewSessionTicket carries the certificate (about 1 KiB for an RSA-2048 one, 2.6 KiB
  // for RSA-8192) and comes in more than one packet.
  gnutls_session_t session = tls_.get();
  if (len > 0) {
    const int rv = gnutls_handshake_write(session, ngtcp2_crypto_gnutls_from_ngtcp2_level(level), data, len);
    if (rv < 0 && gnutls_error_is_fatal(rv)) {
      tls_error_ = rv;
      return NGTCP2_ERR_CRYPTO;
    }
  }
  if (!ngtcp2_conn_get_handshake_completed(conn_.get())) {
    const int rv = gnutls_handshake(session);
    if (rv < 0) {
      if (!gnutls_error_is_fatal(rv)) return 0;
      tls_error_ = rv;
      gnutls_alert_send_appropriate(session, rv);
      return NGTCP2_ERR_CRYPTO;
    }
    ngtcp2_conn_handshake_completed(conn_.get());
  }
  return 0;
}

int QuicConnection::on_handshake_completed() {
  gnutls_datum_t alpn{};
  if (gnutls_alpn_get_selected_protocol(tls_.get(), &alpn) != 0 || alpn.size != 2 ||
      std::memcmp(alpn.data, "h3", 2) != 0) {
    callback_error_ = "server did not select the application protocol h3";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  phase_ = Phase::established;
  // HTTP/3 starts here, inside the packet that completes the handshake, so that the
  // server's control stream (sent right behind it) finds a session to read it.
  auto session = std::make_unique<H3Session>(conn_.get(), body_layout_);
  session->confine_to(this, [](const void* self) { return static_cast<const QuicConnection*>(self)->confined(); });
  if (auto started = session->start(); !started) {
    h3_setup_error_ = started.error();
  } else {
    h3_ = std::move(session);
  }
  return 0;
}

asio::awaitable<Result<Unit, std::string>> QuicConnection::handshake() {
  return async_on_strand<Result<Unit, std::string>>([](QuicConnection& self, auto op) {
    if (self.phase_ == Phase::idle) self.start_connection_driver();
    if (self.handshake_op_ && !self.handshake_op_->done()) {
      self.handshake_op_->complete(Err{std::string("another handshake wait took over")});
    }
    self.handshake_op_ = std::move(op);
  });
}

asio::awaitable<Result<Unit, std::string>> QuicConnection::start_h3() {
  return async_on_strand<Result<Unit, std::string>>([](QuicConnection& self, auto op) {
    if (self.h3_setup_error_) {
      op->complete(Err{*self.h3_setup_error_});
    } else if (self.phase_ == Phase::ended) {
      op->complete(Err{self.end_text_});
    } else if (!self.h3_) {
      op->complete(Err{std::string("HTTP/3 set-up before the handshake completed")});
    } else {
      op->complete(Unit{});
    }
  });
}

asio::awaitable<Result<std::shared_ptr<RequestStream>, std::string>> QuicConnection::open_request(HttpRequest req,
                                                                                                  bool end_stream) {
  using R = Result<std::shared_ptr<RequestStream>, std::string>;
  return async_on_strand<R>(
      [request = std::move(req), end_stream](QuicConnection& self, std::shared_ptr<detail::PendingOp<R>> op) mutable {
        OpenWaiter w{std::move(op), nullptr, std::move(request), end_stream};
        // First come, first served: a request never overtakes one waiting for stream credit.
        if (!self.open_waiters_.empty() || !self.try_open(w)) self.open_waiters_.push_back(std::move(w));
      });
}

asio::awaitable<Result<Exchange, ExchangeFailure>> QuicConnection::exchange(HttpRequest&& req) {
  using R = Result<Exchange, ExchangeFailure>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, R)>(
      [self = shared_from_this(), req = &req](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto head = std::allocate_shared<ExchangeHead>(handler_memory::Recycling<void>{},
                                                       detail::new_pending_op<R>(handler), std::move(*req));
        // Cancellation aborts the head wait, which aborts the exchange and lets go of
        // the stream if one was opened.
        detail::post_abort_on_cancel(slot, head, self->strand_);
        auto step = [self, head = std::move(head)]() mutable {
          if (!head->outer_done()) {
            OpenWaiter w{nullptr, std::move(head), {}, true};
            if (!self->open_waiters_.empty() || !self->try_open(w)) self->open_waiters_.push_back(std::move(w));
          }
          self->settle();
        };
        // A request task on the connection's own loop opens its stream in place: its
        // head then leaves with the write that settle() queues, one pass of the loop
        // sooner. The completion is posted all the same.
        if (self->in_place()) {
          step();
          if (!std::exchange(self->send_soon_, true)) t_send_soon.push_back(self->weak_from_this());
          return;
        }
        asio::post(self->strand_, std::move(step));
      },
      asio::use_awaitable);
}

void QuicConnection::send_opened_now() {
  // Taken first: a write that ends a connection may release the last reference of another.
  auto listed = std::exchange(t_send_soon, {});
  for (auto& weak : listed) {
    auto conn = weak.lock();
    if (!conn) continue;
    conn->send_soon_ = false;
    if (conn->in_place()) conn->write_pending();
  }
  listed.clear();
  if (t_send_soon.empty()) t_send_soon.swap(listed);  // keeps the capacity
}

void QuicConnection::ExchangeHead::post(std::error_code ec, Result<ResponseHeadIn, std::string>&& head) {
  std::shared_ptr<RequestStream> stream = std::move(stream_);
  if (ec) {
    outer_->abort();
  } else if (!head) {
    outer_->complete(Err{ExchangeFailure(std::move(head).error(), true)});
  } else {
    outer_->complete(Exchange{std::move(stream), std::move(head).value()});
  }
}

void QuicConnection::close() {
  auto self = weak_from_this().lock();
  if (!self) return;  // being destroyed: nobody is left to tell
  asio::post(strand_, [self] {
    if (self->phase_ != Phase::ended) {
      if (self->phase_ != Phase::idle) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        static const char kReason[] = "done";
        ngtcp2_connection_close_error_set_application_error(&ccerr, 0, reinterpret_cast<const std::uint8_t*>(kReason),
                                                            sizeof kReason - 1);
        self->send_close(ccerr);
      }
      self->end("connection closed: done", "connection closed: done");
    }
    self->settle();
  });
}

bool QuicConnection::try_open(OpenWaiter& w) {
  assert(confined());
  assert(static_cast<bool>(w.op) != static_cast<bool>(w.exchange) && "an open waiter is one kind or the other");
  // fail: completes the waiter with `text`, before any stream was opened.
  const auto fail = [&w](std::string text) {
    if (w.op) {
      w.op->complete(Err{std::move(text)});
    } else {
      w.exchange->outer().complete(Err{ExchangeFailure(std::move(text))});
    }
    return true;
  };
  if (w.op ? w.op->done() : w.exchange->outer_done()) return true;  // cancelled while waiting
  if (phase_ == Phase::ended) return fail(end_text_);
  if (!h3_) return fail(h3_setup_error_.value_or("HTTP/3 is not set up"));
  std::int64_t id = -1;
  const int rv = ngtcp2_conn_open_bidi_stream(conn_.get(), &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return false;
  if (rv != 0) return fail(std::string("opening a request stream: ") + ngtcp2_strerror(rv));
  auto state = h3_->submit_request(id, w.exchange ? w.exchange->request() : w.request, w.end_stream);
  if (!state) {
    ngtcp2_conn_shutdown_stream(conn_.get(), id, NGHTTP3_H3_INTERNAL_ERROR);
    return fail(std::move(state).error());
  }
  StreamState& stream_state = *state.value();
  auto stream = std::allocate_shared<RequestStream>(handler_memory::Recycling<void>{}, shared_from_this(),
                                                    std::move(state).value());
  if (w.op) {
    w.op->complete(std::move(stream));
  } else {
    w.exchange->hold(std::move(stream));
    h3_->begin_recv_response(stream_state, std::move(w.exchange), true);
  }
  return true;
}

void QuicConnection::open_waiting_streams() {
  while (!open_waiters_.empty() && try_open(open_waiters_.front())) open_waiters_.pop_front();
}

void QuicConnection::release_stream(std::shared_ptr<StreamState> s) {
  // A request task on the connection's own loop (the usual last owner) lets go in place.
  if (in_place()) {
    assert(confined());
    if (h3_) h3_->release(*s, phase_ != Phase::ended);
    settle();
    return;
  }
  asio::post(strand_, [self = shared_from_this(), s = std::move(s)] {
    if (self->h3_) self->h3_->release(*s, self->phase_ != Phase::ended);
    self->settle();
  });
}

}  // namespace quicdial
