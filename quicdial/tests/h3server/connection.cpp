#include "connection.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "ping_ack_loss.hpp"
#include "server.hpp"

namespace h3server {

namespace {

Connection* self(void* user_data) { return static_cast<Connection*>(user_data); }

std::string cid_key(const ngtcp2_cid& cid) { return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen); }

void random_bytes(std::uint8_t* dest, std::size_t len) { gnutls_rnd(GNUTLS_RND_NONCE, dest, len); }

// Transport windows in bytes. Request bodies are consumed as they arrive, so these bound
// data in flight, not memory held.
constexpr std::uint64_t kStreamWindow = 6 * 1024 * 1024;
constexpr std::uint64_t kConnWindow = 16 * 1024 * 1024;
constexpr std::uint64_t kMaxConnWindow = 64 * 1024 * 1024;
// kStoppedAnswerDelay: how long after a STOP_SENDING with H3_NO_ERROR its answer comes.
constexpr Timestamp kStoppedAnswerDelay = 100 * kMillisecond;
// kMaxBatch: most packets in one GSO send.
constexpr std::size_t kMaxBatch = 64;
// kMaxGsoBytes: most bytes in one GSO send (an IP datagram's limit less headers).
constexpr std::size_t kMaxGsoBytes = 65000;

}  // namespace

Connection::Connection(Server& server) : server_(server) {
  conn_ref_.get_conn = &Connection::get_conn;
  conn_ref_.user_data = this;
  ngtcp2_connection_close_error_default(&ccerr_);
}

Connection::~Connection() = default;

ngtcp2_conn* Connection::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Connection*>(ref->user_data)->conn_.get();
}

void Connection::fill_quic_callbacks(ngtcp2_callbacks& cb) {
  cb = {};
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); };
  cb.handshake_completed = [](ngtcp2_conn*, void* ud) { return self(ud)->on_handshake_completed(); };
  cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t, const std::uint8_t* data,
                           std::size_t len, void* ud,
                           void*) { return self(ud)->on_recv_stream_data(flags, sid, data, len); };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t len, void* ud, void*) {
    return self(ud)->on_acked_stream_data_offset(sid, len);
  };
  cb.stream_close = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t code, void* ud, void*) {
    return self(ud)->on_stream_close(flags, sid, code);
  };
  cb.stream_reset = [](ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t, void* ud, void*) {
    return self(ud)->on_stream_read_shutdown(sid);
  };
  cb.stream_stop_sending = [](ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* ud, void*) {
    return self(ud)->on_stop_sending_written(sid);
  };
  cb.extend_max_remote_streams_bidi = [](ngtcp2_conn*, std::uint64_t max, void* ud) {
    return self(ud)->on_extend_max_remote_streams_bidi(max);
  };
  cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* ud, void*) {
    return self(ud)->on_extend_max_stream_data(sid);
  };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud) {
    return self(ud)->on_get_new_connection_id(cid, token, len);
  };
  cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    return self(ud)->on_remove_connection_id(cid);
  };
}

bool Connection::init(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path, Timestamp now, std::string& error) {
  now_ = now;
  const Options& opt = server_.options();
  ngtcp2_callbacks callbacks;
  fill_quic_callbacks(callbacks);
  if (opt.lose_ping_acks) callbacks.decrypt = decrypt_losing_ping_acks;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now;
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.max_window = kMaxConnWindow;
  // Stream windows stay at kStreamWindow: ngtcp2 0.12's auto-tuning of stream windows can
  // advertise credit it then does not accept (see quicdial's QuicConnection settings).
  settings.max_stream_window = 0;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnWindow;
  params.initial_max_streams_bidi = opt.max_streams_bidi;
  params.initial_max_streams_uni = 3;
  params.max_idle_timeout = opt.idle_timeout_ms * NGTCP2_MILLISECONDS;
  params.active_connection_id_limit = 7;
  params.stateless_reset_token_present = 1;
  random_bytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
  params.original_dcid = hd.dcid;

  ngtcp2_cid scid;
  scid.datalen = kScidLen;
  random_bytes(scid.data, kScidLen);

  ngtcp2_conn* raw = nullptr;
  if (int rv = ngtcp2_conn_server_new(&raw, &hd.scid, &scid, &path, hd.version, &callbacks, &settings, &params, nullptr,
                                      this);
      rv != 0) {
    error = std::string("ngtcp2_conn_server_new: ") + ngtcp2_strerror(rv);
    return false;
  }
  conn_.reset(raw);
  session_ = server_.tls().new_session(&conn_ref_, error);
  if (!session_) return false;
  ngtcp2_conn_set_tls_native_handle(raw, session_.get());
  register_cid(hd.dcid);
  register_cid(scid);
  return true;
}

void Connection::register_cid(const ngtcp2_cid& cid) {
  std::string key = cid_key(cid);
  server_.associate(key, this);
  cid_keys_.push_back(std::move(key));
}

void Connection::unregister_cid(const ngtcp2_cid& cid) {
  std::string key = cid_key(cid);
  server_.dissociate(key);
  cid_keys_.erase(std::remove(cid_keys_.begin(), cid_keys_.end(), key), cid_keys_.end());
}

void Connection::on_datagram(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len, Timestamp now) {
  now_ = now;
  if (state_ == State::Closing) {
    // Each packet in the closing period is answered with the same CONNECTION_CLOSE.
    ngtcp2_addr remote{reinterpret_cast<sockaddr*>(&close_remote_), close_remote_len_};
    server_.send_packets(remote, close_pkt_.data(), close_pkt_.size(), close_pkt_.size());
    return;
  }
  if (state_ != State::Active) return;
  ngtcp2_pkt_info pi{};
  if (int rv = ngtcp2_conn_read_pkt(conn_.get(), &path, &pi, data, len, now); rv != 0) {
    handle_library_error(rv, now);
    return;
  }
  if (h3_ == nullptr && ngtcp2_conn_get_handshake_completed(conn_.get()) && !setup_http()) {
    start_closing(now);
    return;
  }
  needs_write_ = true;
  run_actions(now);
  if (std::exchange(flush_now_, false) && state_ == State::Active) write(now);
}

void Connection::set_app_error(std::uint64_t code) {
  if (ccerr_set_) return;
  ngtcp2_connection_close_error_set_application_error(&ccerr_, code, nullptr, 0);
  ccerr_set_ = true;
}

void Connection::handle_library_error(int rv, Timestamp now) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      enter_draining(now);
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      state_ = State::Dead;
      return;
    case NGTCP2_ERR_CRYPTO:
      if (!ccerr_set_) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr_, ngtcp2_conn_get_tls_alert(conn_.get()),
                                                                    nullptr, 0);
        ccerr_set_ = true;
      }
      break;
    default:
      if (!ccerr_set_) {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr_, rv, nullptr, 0);
        ccerr_set_ = true;
      }
      break;
  }
  start_closing(now);
}

void Connection::start_closing(Timestamp now) {
  if (state_ != State::Active) return;
  ngtcp2_conn* c = conn_.get();
  if (ngtcp2_conn_is_in_draining_period(c)) {
    enter_draining(now);
    return;
  }
  if (!ccerr_set_) set_app_error(NGHTTP3_H3_INTERNAL_ERROR);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  close_pkt_.resize(std::max<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(c), 1500));
  ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(c, &ps.path, &pi, close_pkt_.data(), close_pkt_.size(), &ccerr_, now);
  if (n <= 0) {
    state_ = State::Dead;
    return;
  }
  close_pkt_.resize(static_cast<std::size_t>(n));
  std::memcpy(&close_remote_, ps.path.remote.addr, ps.path.remote.addrlen);
  close_remote_len_ = ps.path.remote.addrlen;
  ngtcp2_addr remote{reinterpret_cast<sockaddr*>(&close_remote_), close_remote_len_};
  server_.send_packets(remote, close_pkt_.data(), close_pkt_.size(), close_pkt_.size());
  state_ = State::Closing;
  close_deadline_ = now + 3 * ngtcp2_conn_get_pto(c);
}

void Connection::enter_draining(Timestamp now) {
  if (state_ != State::Active) return;
  state_ = State::Draining;
  close_deadline_ = now + 3 * ngtcp2_conn_get_pto(conn_.get());
}

Timestamp Connection::deadline() const {
  switch (state_) {
    case State::Dead:
      return 0;
    case State::Closing:
    case State::Draining:
      return close_deadline_;
    case State::Active:
      break;
  }
  if (needs_write_ || !actions_.empty()) return 0;
  Timestamp t = ngtcp2_conn_get_expiry(conn_.get());
  if (!wakeups_.empty()) t = std::min(t, wakeups_.begin()->first);
  return t;
}

void Connection::service(Timestamp now) {
  now_ = now;
  if (state_ == State::Closing || state_ == State::Draining) {
    if (now >= close_deadline_) state_ = State::Dead;
    return;
  }
  if (state_ != State::Active) return;
  if (ngtcp2_conn_get_expiry(conn_.get()) <= now) {
    if (int rv = ngtcp2_conn_handle_expiry(conn_.get(), now); rv != 0) {
      handle_library_error(rv, now);
      return;
    }
    needs_write_ = true;
  }
  run_wakeups(now);
  run_actions(now);
  if (state_ == State::Active && needs_write_) write(now);
}

void Connection::run_wakeups(Timestamp now) {
  while (!wakeups_.empty() && wakeups_.begin()->first <= now) {
    const std::int64_t sid = wakeups_.begin()->second;
    wakeups_.erase(wakeups_.begin());
    const auto it = requests_.find(sid);
    if (!h3_ || it == requests_.end()) continue;
    Request& r = *it->second;
    if (std::exchange(r.stop_check_due, false) && !r.stop_written && r.route.n != NGHTTP3_H3_NO_ERROR) {
      // ngtcp2 dropped the STOP_SENDING: the request's end had arrived before a packet
      // could carry it (pacing or the congestion window held it back).
      actions_.push_back({Action::Kind::ResetStream, sid, r.route.n, ""});
    }
    if (std::exchange(r.answer_due, false) && respond(r) != 0) {
      start_closing(now);
      return;
    }
    nghttp3_conn_resume_stream(h3_.get(), sid);
    needs_write_ = true;
  }
}

void Connection::run_actions(Timestamp now) {
  // Actions may queue more actions (through the callbacks they trigger): take them in turns.
  while (!actions_.empty() && state_ == State::Active) {
    std::vector<Action> batch;
    batch.swap(actions_);
    for (const Action& a : batch) {
      switch (a.kind) {
        case Action::Kind::ResetStream:
          ngtcp2_conn_shutdown_stream_write(conn_.get(), a.stream_id, a.code);
          if (h3_) nghttp3_conn_shutdown_stream_write(h3_.get(), a.stream_id);
          break;
        case Action::Kind::RefuseStream:
          ngtcp2_conn_shutdown_stream(conn_.get(), a.stream_id, a.code);
          if (h3_) nghttp3_conn_shutdown_stream_read(h3_.get(), a.stream_id);
          break;
        case Action::Kind::StopSending:
          // The stream stays open: no reset. H3_NO_ERROR promises an answer without the
          // rest of the request; it comes a little later, apart from the STOP_SENDING.
          ngtcp2_conn_shutdown_stream_read(conn_.get(), a.stream_id, a.code);
          if (h3_) nghttp3_conn_shutdown_stream_read(h3_.get(), a.stream_id);
          if (auto it = requests_.find(a.stream_id); it != requests_.end() && a.code == NGHTTP3_H3_NO_ERROR) {
            it->second->answer_due = true;
            wakeups_.emplace(now + kStoppedAnswerDelay, a.stream_id);
          }
          break;
        case Action::Kind::Close:
          if (!ccerr_set_) {
            ngtcp2_connection_close_error_set_application_error(
                &ccerr_, a.code, reinterpret_cast<const std::uint8_t*>(a.reason), std::strlen(a.reason));
            ccerr_set_ = true;
          }
          start_closing(now);
          return;
      }
      needs_write_ = true;
    }
  }
}

void Connection::write(Timestamp now) {
  ngtcp2_conn* c = conn_.get();
  const std::size_t seg = ngtcp2_conn_get_path_max_tx_udp_payload_size(c);
  const std::size_t quantum = std::max<std::size_t>(ngtcp2_conn_get_send_quantum(c) / seg, 1);
  const std::size_t max_pkts =
      std::max<std::size_t>(1, std::min({quantum, kMaxBatch, kMaxGsoBytes / seg, server_.tx_capacity() / seg}));
  std::uint8_t* const buf = server_.tx_buffer();
  std::size_t used = 0;     // bytes of packets waiting in buf
  std::size_t npkts = 0;    // packets in buf
  std::size_t written = 0;  // packets produced by this call
  ngtcp2_path_storage ps, batch_ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_path_storage_zero(&batch_ps);

  auto flush = [&] {
    if (used > 0) server_.send_packets(batch_ps.path.remote, buf, used, seg);
    used = 0;
    npkts = 0;
  };

  for (;;) {
    std::int64_t sid = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    nghttp3_ssize nvec = 0;
    Request* raw = next_raw_stream();
    if (raw != nullptr) {
      sid = raw->stream_id;
      fin = 1;
      vec[0].base = reinterpret_cast<std::uint8_t*>(raw->raw.data()) + raw->raw_sent;
      vec[0].len = raw->raw.size() - raw->raw_sent;
      nvec = 1;
    } else if (h3_ && ngtcp2_conn_get_max_data_left(c) > 0) {
      nvec = nghttp3_conn_writev_stream(h3_.get(), &sid, &fin, vec, 16);
      if (nvec < 0) {
        set_app_error(nghttp3_err_infer_quic_app_error_code(static_cast<int>(nvec)));
        flush();
        start_closing(now);
        return;
      }
    }
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(c, &ps.path, &pi, buf + used, seg, &ndatalen, flags, sid,
                                  reinterpret_cast<const ngtcp2_vec*>(vec), static_cast<std::size_t>(nvec), now);
    if (raw != nullptr && (n >= 0 || n == NGTCP2_ERR_WRITE_MORE)) {
      if (ndatalen > 0) raw->raw_sent += static_cast<std::size_t>(ndatalen);
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
    } else if (raw != nullptr) {
      raw_pending_.pop_front();
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        raw_blocked_.push_back(sid);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) continue;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        nghttp3_conn_block_stream(h3_.get(), sid);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
        nghttp3_conn_shutdown_stream_write(h3_.get(), sid);
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        if (int rv = nghttp3_conn_add_write_offset(h3_.get(), sid, static_cast<std::size_t>(ndatalen)); rv != 0) {
          set_app_error(nghttp3_err_infer_quic_app_error_code(rv));
          flush();
          start_closing(now);
          return;
        }
        continue;
      }
      flush();
      handle_library_error(static_cast<int>(n), now);
      return;
    }
    if (raw == nullptr && ndatalen >= 0 && sid >= 0) {
      if (int rv = nghttp3_conn_add_write_offset(h3_.get(), sid, static_cast<std::size_t>(ndatalen)); rv != 0) {
        set_app_error(nghttp3_err_infer_quic_app_error_code(rv));
        flush();
        start_closing(now);
        return;
      }
    }
    if (n == 0) {
      flush();
      ngtcp2_conn_update_pkt_tx_time(c, now);
      needs_write_ = false;
      return;
    }
    const std::size_t len = static_cast<std::size_t>(n);
    if (npkts > 0 && !ngtcp2_path_eq(&batch_ps.path, &ps.path)) {
      // A packet for another path cannot join this GSO send: send the batch, then start a
      // new one with this packet.
      std::uint8_t* pkt = buf + used;
      flush();
      std::memmove(buf, pkt, len);
    }
    if (npkts == 0) ngtcp2_path_copy(&batch_ps.path, &ps.path);
    used += len;
    ++npkts;
    ++written;
    // Every GSO segment but the last must be full size.
    if (len < seg || npkts == max_pkts) flush();
    if (written >= max_pkts) {
      flush();
      ngtcp2_conn_update_pkt_tx_time(c, now);
      needs_write_ = true;  // more may be ready; the pacer decides when
      return;
    }
  }
}

Request* Connection::next_raw_stream() {
  while (!raw_pending_.empty()) {
    auto it = requests_.find(raw_pending_.front());
    if (it != requests_.end() && it->second->raw_sent < it->second->raw.size()) return it->second.get();
    raw_pending_.pop_front();
  }
  return nullptr;
}

int Connection::on_handshake_completed() {
  sequence_ = server_.note_handshake_completed();
  cipher_ = negotiated_suite(session_.get());
  client_subject_ = peer_subject(session_.get());
  if (server_.options().close_after_handshake) {
    actions_.push_back({Action::Kind::Close, -1, NGHTTP3_H3_NO_ERROR, "close-after-handshake"});
  }
  return 0;
}

int Connection::on_recv_stream_data(std::uint32_t flags, std::int64_t stream_id, const std::uint8_t* data,
                                    std::size_t len) {
  if (!setup_http()) return NGTCP2_ERR_CALLBACK_FAILURE;
  nghttp3_ssize n =
      nghttp3_conn_read_stream(h3_.get(), stream_id, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  if (n < 0) {
    set_app_error(nghttp3_err_infer_quic_app_error_code(static_cast<int>(n)));
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  consume(stream_id, static_cast<std::size_t>(n));
  note_stream_bytes(stream_id, len);
  return 0;
}

int Connection::on_acked_stream_data_offset(std::int64_t stream_id, std::uint64_t len) {
  if (!h3_) return 0;
  auto it = requests_.find(stream_id);
  // Bytes of a raw response were never nghttp3's, so it must not hear of their acks.
  if (it != requests_.end() && !it->second->raw.empty()) return 0;
  if (int rv = nghttp3_conn_add_ack_offset(h3_.get(), stream_id, len); rv != 0) {
    set_app_error(nghttp3_err_infer_quic_app_error_code(rv));
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (it != requests_.end()) {
    it->second->stream_acked = true;
    check_reset(*it->second);
  }
  return 0;
}

int Connection::on_stream_close(std::uint32_t flags, std::int64_t stream_id, std::uint64_t app_error_code) {
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) app_error_code = NGHTTP3_H3_NO_ERROR;
  if (h3_) {
    int rv = nghttp3_conn_close_stream(h3_.get(), stream_id, app_error_code);
    if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) {
      set_app_error(nghttp3_err_infer_quic_app_error_code(rv));
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  requests_.erase(stream_id);
  // A finished request stream makes room for another one.
  if (ngtcp2_is_bidi_stream(stream_id)) ngtcp2_conn_extend_max_streams_bidi(conn_.get(), 1);
  return 0;
}

int Connection::on_stream_read_shutdown(std::int64_t stream_id) {
  if (h3_) nghttp3_conn_shutdown_stream_read(h3_.get(), stream_id);
  return 0;
}

int Connection::on_stop_sending_written(std::int64_t stream_id) {
  if (const auto it = requests_.find(stream_id); it != requests_.end()) it->second->stop_written = true;
  return on_stream_read_shutdown(stream_id);
}

int Connection::on_extend_max_remote_streams_bidi(std::uint64_t max_streams) {
  if (h3_) nghttp3_conn_set_max_client_streams_bidi(h3_.get(), max_streams);
  return 0;
}

int Connection::on_extend_max_stream_data(std::int64_t stream_id) {
  if (auto it = std::find(raw_blocked_.begin(), raw_blocked_.end(), stream_id); it != raw_blocked_.end()) {
    raw_blocked_.erase(it);
    raw_pending_.push_back(stream_id);
    return 0;
  }
  if (h3_ && nghttp3_conn_unblock_stream(h3_.get(), stream_id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int Connection::on_get_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
  random_bytes(cid->data, cidlen);
  cid->datalen = cidlen;
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  register_cid(*cid);
  return 0;
}

int Connection::on_remove_connection_id(const ngtcp2_cid* cid) {
  unregister_cid(*cid);
  return 0;
}

}  // namespace h3server
