// connection_driver.cpp: the connection driver of a QuicConnection: socket readiness, the
// receive and send loops, the timer, and how the connection ends. It runs on the
// connection's strand from the handshake until the connection ends.
#include <gnutls/gnutls.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "quic_connection.hpp"

namespace quicdial {

namespace {

constexpr std::size_t kMaxVecs = 16;
// kMaxBatchSegments / kMaxBatchBytes: the most datagrams and bytes one UDP GSO send may
// carry: the kernel's segment limit (64 on older kernels) and the largest UDP payload of
// IPv4 (65507 bytes), less some room.
constexpr std::size_t kMaxBatchSegments = 64;
constexpr std::size_t kMaxBatchBytes = 65000;

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// printable: a peer's reason phrase as ASCII text (other bytes become '?').
std::string printable(const std::uint8_t* p, std::size_t n) {
  std::string out(reinterpret_cast<const char*>(p), n);
  for (auto& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  }
  return out;
}

std::string transport_error_name(std::uint64_t code) {
  static const char* const names[] = {"NO_ERROR",
                                      "INTERNAL_ERROR",
                                      "CONNECTION_REFUSED",
                                      "FLOW_CONTROL_ERROR",
                                      "STREAM_LIMIT_ERROR",
                                      "STREAM_STATE_ERROR",
                                      "FINAL_SIZE_ERROR",
                                      "FRAME_ENCODING_ERROR",
                                      "TRANSPORT_PARAMETER_ERROR",
                                      "CONNECTION_ID_LIMIT_ERROR",
                                      "PROTOCOL_VIOLATION",
                                      "INVALID_TOKEN",
                                      "APPLICATION_ERROR",
                                      "CRYPTO_BUFFER_EXCEEDED",
                                      "KEY_UPDATE_ERROR",
                                      "AEAD_LIMIT_REACHED",
                                      "NO_VIABLE_PATH"};
  if (code < std::size(names)) return std::string(names[code]) + " (" + hex(code) + ")";
  if (code >= 0x100 && code <= 0x1ff) {
    const char* alert = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(code & 0xff));
    return std::string("TLS alert: ") + (alert ? alert : "unknown") + " (" + hex(code) + ")";
  }
  return "code " + hex(code);
}

// describe_peer_close: the display text of a CONNECTION_CLOSE received from the server.
std::string describe_peer_close(const ngtcp2_connection_close_error& e) {
  std::string text = "connection closed by peer: ";
  switch (e.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      text += "application error " + h3_error_name(e.error_code);
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      return "server does not support QUIC version 1";
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return "connection timed out";
    default:
      text += transport_error_name(e.error_code);
      break;
  }
  if (e.reason && e.reasonlen) text += ": " + printable(e.reason, e.reasonlen);
  return text;
}

}  // namespace

ngtcp2_tstamp QuicConnection::now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// --- Driving: socket readiness, packet loops, timer -------------------------------------

void QuicConnection::start_connection_driver() {
  phase_ = Phase::handshaking;
  if (const int err = socket_.connect_error()) {
    const auto text = socket_error_text(err);
    end(text, text);
    return;
  }
  wait_readable();
  write_pending();  // the first Initial packet
}

void QuicConnection::wait_readable() {
  socket_.async_wait_readable(
      asio::bind_executor(strand_, [weak = weak_from_this(), socket = socket_serial_](std::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock(); self && self->socket_serial_ == socket) self->on_readable();
      }));
}

void QuicConnection::on_readable() {
  assert(confined());
  if (phase_ == Phase::ended) return;
  std::size_t since_write = 0;
  while (phase_ != Phase::ended) {
    std::size_t segment = 0;
    const auto n = socket_.recv(rx_buf_.data(), rx_buf_.size(), segment);
    if (n == -EAGAIN) break;
    if (n < 0) {
      on_socket_error(static_cast<int>(-n));
      continue;
    }
    // A coalesced run (UDP GRO) holds datagrams of `segment` bytes, the last possibly
    // shorter; each is one QUIC datagram of its own.
    const auto ts = now_ts();
    for (std::size_t off = 0; off < static_cast<std::size_t>(n) && phase_ != Phase::ended; off += segment) {
      const std::size_t len = std::min(segment, static_cast<std::size_t>(n) - off);
      const int rv = read_packet(rx_buf_.data() + off, len, ts);
      if (rv != 0) handle_read_error(rv);
      // During a burst, acknowledgements and returned credit must not wait for the end.
      if (++since_write == 64) {
        write_pending();
        since_write = 0;
      }
    }
  }
  // What was read is acknowledged now, not behind the steps queued on the loop meanwhile
  // (the requests it completed, above all): the server retires a stream, and so returns
  // the credit for a new one, only once its response is acknowledged, and requests wait
  // for that credit. The streams that credit already allows open first and leave in the
  // same packets.
  if (phase_ != Phase::ended) {
    if (!open_waiters_.empty()) open_waiting_streams();
    write_pending();
  }
  complete_settled();
  if (phase_ != Phase::ended) wait_readable();
}

void QuicConnection::on_socket_error(int err) {
  // An ICMP report (port or host unreachable) or a failed send. While handshaking it
  // means nobody answers at that address; afterwards it is a passing condition that
  // loss recovery and the idle timeout deal with, as other QUIC clients do.
  if (phase_ != Phase::handshaking) return;
  const auto text = socket_error_text(err);
  end(text, text);
}

void QuicConnection::write_pending() {
  assert(confined());
  if (phase_ == Phase::ended || phase_ == Phase::idle || send_blocked_) return;
  ngtcp2_conn* conn = conn_.get();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto ts = now_ts();
  const std::size_t max_payload = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), tx_buf_.size());
  // One send quantum per pass; ngtcp2's pacing deadline (part of its expiry) resumes it.
  const std::size_t max_packets = std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn) / max_payload);
  // Packets are written into consecutive max_payload-byte slots of tx_buf_ and go out as
  // one batch (one sendmsg with UDP GSO): every packet of a batch but the last fills its
  // slot exactly, so a shorter packet closes the batch.
  const std::size_t batch_slots =
      gso_ ? std::max<std::size_t>(
                 1, std::min({kMaxBatchSegments, kMaxBatchBytes / max_payload, tx_buf_.size() / max_payload}))
           : 1;
  std::size_t batch_len = 0;    // bytes of the batch in tx_buf_
  std::size_t batch_count = 0;  // packets in it
  std::size_t packets = 0;
  bool blocked = false;
  for (;;) {
    std::int64_t stream_id = -1;
    int fin = 0;
    std::array<nghttp3_vec, kMaxVecs> vec;
    nghttp3_ssize veccnt = 0;
    if (h3_ && ngtcp2_conn_get_max_data_left(conn)) {
      veccnt = h3_->writev_stream(&stream_id, &fin, vec.data(), vec.size());
      if (veccnt < 0) {
        h3_liberr_ = static_cast<int>(veccnt);
        handle_fatal(NGTCP2_ERR_CALLBACK_FAILURE, "sending");
        return;
      }
    }
    std::size_t vec_bytes = 0;  // what nghttp3 offers: ngtcp2 writes the end once it took all
    for (nghttp3_ssize i = 0; i < veccnt; ++i) vec_bytes += vec[static_cast<std::size_t>(i)].len;
    ngtcp2_ssize ndatalen = -1;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    // The packet goes into the batch's next slot (with WRITE_MORE, ngtcp2 goes on filling
    // the same one).
    const auto nwrite = ngtcp2_conn_writev_stream(
        conn, &ps.path, &pi, tx_buf_.data() + batch_len, max_payload, &ndatalen, flags, stream_id,
        reinterpret_cast<const ngtcp2_vec*>(vec.data()), static_cast<std::size_t>(veccnt), ts);
    if (nwrite < 0) {
      int rv = 0;
      switch (nwrite) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          h3_->block_stream(stream_id);
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
          h3_->on_write_shut(stream_id);
          continue;
        case NGTCP2_ERR_WRITE_MORE:
          rv = h3_->add_write_offset(stream_id, static_cast<std::size_t>(ndatalen),
                                     fin && static_cast<std::size_t>(ndatalen) == vec_bytes);
          if (rv != 0) {
            h3_liberr_ = rv;
            handle_fatal(NGTCP2_ERR_CALLBACK_FAILURE, "sending");
            return;
          }
          continue;
        default:
          handle_fatal(static_cast<int>(nwrite), "sending");
          return;
      }
    }
    if (ndatalen >= 0 && h3_) {
      if (const int rv = h3_->add_write_offset(stream_id, static_cast<std::size_t>(ndatalen),
                                               fin && static_cast<std::size_t>(ndatalen) == vec_bytes);
          rv != 0) {
        h3_liberr_ = rv;
        handle_fatal(NGTCP2_ERR_CALLBACK_FAILURE, "sending");
        return;
      }
    }
    if (nwrite == 0) break;
    batch_len += static_cast<std::size_t>(nwrite);
    ++batch_count;
    ++packets;
    if (static_cast<std::size_t>(nwrite) < max_payload || batch_count == batch_slots || packets == max_packets) {
      blocked = !send_batch(batch_len, max_payload);
      batch_len = batch_count = 0;
      if (blocked || phase_ == Phase::ended) break;
    }
    if (packets == max_packets) break;
  }
  if (batch_len > 0 && phase_ != Phase::ended) (void)send_batch(batch_len, max_payload);
  if (phase_ == Phase::ended) return;
  // Streams that gave way to fresh ones in this pass go on in the next.
  if (h3_ && h3_->end_write_pass()) post_write();
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  watch_send_stall(ts);
  arm_timer();
}

// send_batch: sends the `len` bytes at the start of tx_buf_: datagrams of `segment` bytes
// back to back, the last possibly shorter. Returns false when the socket is full: the
// batch then stays in tx_buf_ until on_writable sends it.
bool QuicConnection::send_batch(std::size_t len, std::size_t segment) {
  int err = -1;  // -1: not sent yet
  if (gso_ || len <= segment) {
    err = socket_.send(tx_buf_.data(), len, segment);
    if ((err == EIO || err == EINVAL) && len > segment) {
      // The route or the kernel cannot segment (EIO from a device without checksum
      // offload, EINVAL from a kernel without UDP GSO): from now on every datagram goes
      // on its own; this batch too.
      gso_ = false;
      err = -1;
    }
  }
  if (err == -1) {
    err = 0;
    for (std::size_t off = 0; off < len; off += segment) {
      err = socket_.send(tx_buf_.data() + off, std::min(segment, len - off), 0);
      if (err == EAGAIN || err == ENOBUFS) {  // the rest waits for the socket to drain
        std::memmove(tx_buf_.data(), tx_buf_.data() + off, len - off);
        len -= off;
        break;
      }
      if (err == EMSGSIZE) err = 0;  // that one counts as lost, as below
      if (err != 0) break;
    }
  }
  if (err == 0) return true;
  if (err == EAGAIN || err == ENOBUFS) {
    send_blocked_ = true;
    blocked_len_ = len;
    blocked_segment_ = segment;
    socket_.async_wait_writable(
        asio::bind_executor(strand_, [weak = weak_from_this(), socket = socket_serial_](std::error_code ec) {
          if (ec) return;
          if (auto self = weak.lock(); self && self->socket_serial_ == socket) self->on_writable();
        }));
    return false;
  }
  if (err == EMSGSIZE) return true;  // a path MTU probe too big for the route: it counts as lost
  on_socket_error(err);
  return phase_ != Phase::ended;
}

void QuicConnection::on_writable() {
  if (phase_ == Phase::ended) return;
  send_blocked_ = false;
  (void)send_batch(blocked_len_, blocked_segment_);
  settle();
}

void QuicConnection::arm_timer() {
  // The timer is moved only to an earlier deadline. A later one (the usual case, as
  // acknowledgements push loss detection out) waits for the armed wait to fire, which
  // finds nothing expired and re-arms; moving it on every packet would cost a timerfd
  // update and a cancelled wait each time.
  const ngtcp2_tstamp expiry = std::min(ngtcp2_conn_get_expiry(conn_.get()), send_stall_deadline());
  if (expiry >= armed_expiry_) return;
  if (expiry <= now_ts()) {
    // Already due: most often ngtcp2's pacing mark, which a write sets a few microseconds
    // after the moment it was given, so it has passed by now. A posted handler deals with
    // it at the cost of a queue entry; the timer would take two timerfd updates and a
    // wake-up. The armed wait stays as it is.
    if (!expiry_posted_) {
      expiry_posted_ = true;
      asio::post(strand_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          self->expiry_posted_ = false;
          self->on_expired();
        }
      });
    }
    return;
  }
  armed_expiry_ = expiry;
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait(asio::bind_executor(strand_, [weak = weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_timer();
  }));
}

void QuicConnection::on_timer() {
  armed_expiry_ = UINT64_MAX;
  on_expired();
}

void QuicConnection::on_expired() {
  assert(confined());
  if (phase_ == Phase::ended) return;
  const auto ts = now_ts();
  if (ts >= send_stall_deadline()) on_send_stall(ts);
  const int rv = ngtcp2_conn_handle_expiry(conn_.get(), ts);
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    end("connection timed out", "timed out");  // silently: nothing is sent
  } else if (rv != 0) {
    handle_fatal(rv, "timer");
  }
  settle();
}

// --- The end -----------------------------------------------------------------------------

void QuicConnection::handle_read_error(int rv) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {  // the server closed the connection
      ngtcp2_conn_get_connection_close_error(conn_.get(), &ccerr);
      const auto text =
          stateless_reset_ ? std::string("connection reset by peer (stateless reset)") : describe_peer_close(ccerr);
      end(text, text);
      return;
    }
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      end("server does not support QUIC version 1", "server does not support QUIC version 1");
      return;
    case NGTCP2_ERR_DROP_CONN: {
      const auto text = std::string("connection dropped: ") + ngtcp2_strerror(rv);
      end(text, text);
      return;
    }
    case NGTCP2_ERR_CRYPTO: {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_.get()),
                                                                  nullptr, 0);
      send_close(ccerr);
      const auto text = tls_error_ ? tls_error_text(tls_.get(), tls_error_)
                                   : std::string("TLS handshake failed: ") + ngtcp2_strerror(rv);
      end(text, text);
      return;
    }
    default:
      if (tls_error_ != 0) {  // a TLS failure that ngtcp2 reported in its own words
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
        send_close(ccerr);
        const auto text = tls_error_text(tls_.get(), tls_error_);
        end(text, text);
        return;
      }
      handle_fatal(rv, "receiving");
  }
}

void QuicConnection::handle_fatal(int liberr, const char* context) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::string text;
  if (liberr == NGTCP2_ERR_CALLBACK_FAILURE && h3_liberr_ != 0) {
    ngtcp2_connection_close_error_set_application_error(&ccerr, nghttp3_err_infer_quic_app_error_code(h3_liberr_),
                                                        nullptr, 0);
    text = nghttp3_strerror(h3_liberr_);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    text = liberr == NGTCP2_ERR_CALLBACK_FAILURE && !callback_error_.empty()
               ? callback_error_
               : std::string(context) + ": " + ngtcp2_strerror(liberr);
  }
  send_close(ccerr);
  end(text, text);
}

void QuicConnection::send_close(const ngtcp2_connection_close_error& ccerr) {
  if (!socket_.is_open()) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const std::size_t max_payload = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_.get()), tx_buf_.size());
  const auto n =
      ngtcp2_conn_write_connection_close(conn_.get(), &ps.path, &pi, tx_buf_.data(), max_payload, &ccerr, now_ts());
  if (n > 0) (void)socket_.send(tx_buf_.data(), static_cast<std::size_t>(n), 0);  // best effort
}

void QuicConnection::end(std::string stream_text, std::string handshake_text) {
  assert(confined());
  if (phase_ == Phase::ended) return;
  phase_ = Phase::ended;
  end_text_ = std::move(stream_text);
  handshake_text_ = std::move(handshake_text);
  finished_.store(true, std::memory_order_release);
  send_blocked_ = false;
  timer_.cancel();
  socket_.close();
  // Nothing is sent or received any more: the packet buffers (128 KiB) go now, not when
  // the last owner lets go (a pooled connection stays until the pool's next prune).
  tx_buf_.release();
  rx_buf_.release();
  if (h3_) h3_->fail_all(end_text_);
}

// settle: after any change made on the strand: open the streams that may now be opened,
// arrange for what there is to send to be sent, and complete every operation whose
// outcome is now known. The write runs in a handler posted behind the ones already
// queued, so that the changes of a burst of handlers (request heads arriving together,
// acknowledgements and credit of a read) leave in the same packets rather than one
// packet each; it costs a queue entry, where a packet costs a system call.
void QuicConnection::settle() {
  assert(confined());
  if (!open_waiters_.empty()) open_waiting_streams();
  post_write();
  complete_settled();
}

// post_write: queues a write pass behind the handlers already queued, unless one is.
void QuicConnection::post_write() {
  if (write_posted_ || phase_ == Phase::idle || phase_ == Phase::ended) return;
  // A strong reference: what a last owner's step left to send (a stream's reset, say)
  // still goes out before the connection is destroyed.
  write_posted_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->write_posted_ = false;
    self->write_pending();
    self->complete_settled();
  });
}

// complete_settled: completes the operations whose outcome is now known.
void QuicConnection::complete_settled() {
  if (handshake_op_) {
    if (handshake_op_->done()) {
      handshake_op_.reset();
    } else if (phase_ == Phase::established) {
      handshake_op_->complete(Unit{});
      handshake_op_.reset();
    } else if (phase_ == Phase::ended) {
      handshake_op_->complete(Err{handshake_text_});
      handshake_op_.reset();
    }
  }
  if (h3_) h3_->flush();
}

}  // namespace quicdial
