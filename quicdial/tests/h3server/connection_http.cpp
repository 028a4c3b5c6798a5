// connection_http.cpp: the HTTP/3 side of Connection: nghttp3 set-up, request intake and
// the response behaviour of each route.
#include <string_view>

#include "connection.hpp"
#include "raw_frames.hpp"
#include "server.hpp"

namespace h3server {

namespace {

// kStopFallbackDelay: how long after the head of /stop-sending/CODE/head a STOP_SENDING that
// ngtcp2 has not written is taken as dropped.
constexpr Timestamp kStopFallbackDelay = 50 * kMillisecond;

Connection* self(void* conn_user_data) { return static_cast<Connection*>(conn_user_data); }
Request* req(void* stream_user_data) { return static_cast<Request*>(stream_user_data); }

std::string_view view(const nghttp3_rcbuf* buf) {
  nghttp3_vec v = nghttp3_rcbuf_get_buf(buf);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

nghttp3_nv make_nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP3_NV_FLAG_NONE};
}

std::vector<nghttp3_nv> make_nva(const HeaderList& fields) {
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [n, v] : fields) nva.push_back(make_nv(n, v));
  return nva;
}

}  // namespace

// The nghttp3 callbacks that carry a Request (stream user data) pass it on; those that
// arrive before begin_headers (no Request) have nothing to do.
void Connection::fill_h3_callbacks(nghttp3_callbacks& cb) {
  cb = {};
  cb.acked_stream_data = [](nghttp3_conn*, std::int64_t, std::uint64_t len, void* ud, void* sd) {
    return sd ? self(ud)->h3_acked_stream_data(*req(sd), len) : 0;
  };
  cb.stream_close = [](nghttp3_conn*, std::int64_t sid, std::uint64_t, void* ud, void*) {
    return self(ud)->h3_stream_close(sid);
  };
  cb.recv_data = [](nghttp3_conn*, std::int64_t sid, const std::uint8_t* data, std::size_t len, void* ud, void* sd) {
    if (sd) req(sd)->add_body(data, len);
    self(ud)->consume(sid, len);
    return 0;
  };
  cb.deferred_consume = [](nghttp3_conn*, std::int64_t sid, std::size_t n, void* ud, void*) {
    self(ud)->consume(sid, n);
    return 0;
  };
  cb.begin_headers = [](nghttp3_conn*, std::int64_t sid, void* ud, void*) { return self(ud)->h3_begin_headers(sid); };
  cb.recv_header = [](nghttp3_conn*, std::int64_t, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                      std::uint8_t, void*, void* sd) {
    if (sd) req(sd)->add_header(view(name), view(value));
    return 0;
  };
  cb.end_headers = [](nghttp3_conn*, std::int64_t, int, void* ud, void* sd) {
    return sd ? self(ud)->h3_end_headers(*req(sd)) : 0;
  };
  cb.end_stream = [](nghttp3_conn*, std::int64_t, void* ud, void* sd) {
    return sd ? self(ud)->h3_end_stream(*req(sd)) : 0;
  };
  cb.stop_sending = [](nghttp3_conn*, std::int64_t sid, std::uint64_t code, void* ud, void*) {
    ngtcp2_conn_shutdown_stream_read(self(ud)->conn_.get(), sid, code);
    return 0;
  };
  cb.reset_stream = [](nghttp3_conn*, std::int64_t sid, std::uint64_t code, void* ud, void*) {
    ngtcp2_conn_shutdown_stream_write(self(ud)->conn_.get(), sid, code);
    return 0;
  };
}

bool Connection::setup_http() {
  if (h3_) return true;
  ngtcp2_conn* c = conn_.get();
  if (ngtcp2_conn_get_streams_uni_left(c) < 3) {
    set_app_error(NGHTTP3_H3_STREAM_CREATION_ERROR);
    return false;
  }
  nghttp3_callbacks callbacks;
  fill_h3_callbacks(callbacks);
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.qpack_max_dtable_capacity = 4096;
  settings.qpack_blocked_streams = 100;
  nghttp3_conn* raw = nullptr;
  if (nghttp3_conn_server_new(&raw, &callbacks, &settings, nullptr, this) != 0) {
    set_app_error(NGHTTP3_H3_INTERNAL_ERROR);
    return false;
  }
  h3_.reset(raw);
  nghttp3_conn_set_max_client_streams_bidi(raw, ngtcp2_conn_get_local_transport_params(c)->initial_max_streams_bidi);
  std::int64_t ctrl = -1, qenc = -1, qdec = -1;
  if (ngtcp2_conn_open_uni_stream(c, &ctrl, nullptr) != 0 || ngtcp2_conn_open_uni_stream(c, &qenc, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(c, &qdec, nullptr) != 0 || nghttp3_conn_bind_control_stream(raw, ctrl) != 0 ||
      nghttp3_conn_bind_qpack_streams(raw, qenc, qdec) != 0) {
    set_app_error(NGHTTP3_H3_INTERNAL_ERROR);
    return false;
  }
  return true;
}

void Connection::consume(std::int64_t stream_id, std::size_t n) {
  const auto it = requests_.find(stream_id);
  if (it == requests_.end() || !it->second->holds_credit()) {
    ngtcp2_conn_extend_max_stream_offset(conn_.get(), stream_id, n);
  }
  ngtcp2_conn_extend_max_offset(conn_.get(), n);
}

void Connection::note_stream_bytes(std::int64_t stream_id, std::size_t n) {
  const auto it = requests_.find(stream_id);
  if (it == requests_.end() || !it->second->holds_credit()) return;
  Request& r = *it->second;
  r.stream_bytes += n;
  if (r.stream_bytes >= ngtcp2_conn_get_local_transport_params(conn_.get())->initial_max_stream_data_bidi_remote) {
    queue_stop(r);
  }
}

void Connection::queue_stop(Request& r) {
  if (r.stop_queued) return;
  r.stop_queued = true;
  actions_.push_back({Action::Kind::StopSending, r.stream_id, r.route.n, ""});
}

ConnectionInfo Connection::info() const { return {sequence_, server_.completed(), cipher_, client_subject_}; }

int Connection::h3_begin_headers(std::int64_t stream_id) {
  auto r = std::make_unique<Request>(stream_id);
  if (nghttp3_conn_set_stream_user_data(h3_.get(), stream_id, r.get()) != 0) return NGHTTP3_ERR_CALLBACK_FAILURE;
  requests_[stream_id] = std::move(r);
  return 0;
}

int Connection::h3_end_headers(Request& r) {
  r.route_selected();
  switch (r.route.kind) {
    case RouteKind::Refuse:
      actions_.push_back({Action::Kind::RefuseStream, r.stream_id, NGHTTP3_H3_REQUEST_REJECTED, ""});
      break;
    case RouteKind::StopSending:
      if (r.route.stop_at == StopAt::Head) {
        // Stopped right here, inside the read that brought the head, and written before
        // the next datagram is read: ngtcp2 drops a queued STOP_SENDING at write time
        // once the stream's end has arrived, so the rest of the request, often in the
        // same batch of datagrams, must not be read first. A request whose STOP_SENDING
        // ngtcp2 dropped all the same (its end came in the head's own datagram, or pacing
        // held the write back until it had come) gets a RESET_STREAM with the code
        // instead (run_wakeups).
        ngtcp2_conn_shutdown_stream_read(conn_.get(), r.stream_id, r.route.n);
        queue_stop(r);
        flush_now_ = true;
        if (r.route.n != NGHTTP3_H3_NO_ERROR) {
          r.stop_check_due = true;
          wakeups_.emplace(now_ + kStopFallbackDelay, r.stream_id);
        }
      }
      break;
    case RouteKind::CloseNow:
      actions_.push_back({Action::Kind::Close, -1, NGHTTP3_H3_NO_ERROR, "close-now"});
      break;
    default:
      break;
  }
  return 0;
}

int Connection::h3_end_stream(Request& r) {
  switch (r.route.kind) {
    case RouteKind::Refuse:
    case RouteKind::StopSending:
    case RouteKind::CloseNow:
    case RouteKind::Hang:
      return 0;
    default:
      return respond(r);
  }
}

int Connection::respond(Request& r) {
  Response resp = r.make_response(info());
  HeaderList fields;
  fields.reserve(resp.headers.size() + 1);
  fields.emplace_back(":status", std::to_string(resp.status));
  for (auto& f : resp.headers) fields.push_back(std::move(f));
  if (r.trailers == TrailerKind::Empty) {
    // nghttp3 would drop the empty trailer section, so this stream is written raw.
    r.raw = encode_headers_frame(fields) + encode_data_frame(kTrailerBody) + encode_headers_frame({});
    r.responded = true;
    raw_pending_.push_back(r.stream_id);
    needs_write_ = true;
    return 0;
  }
  std::vector<nghttp3_nv> nva = make_nva(fields);
  nghttp3_data_reader dr{};
  dr.read_data = [](nghttp3_conn*, std::int64_t, nghttp3_vec* vec, std::size_t count, std::uint32_t* flags, void* ud,
                    void* sd) { return self(ud)->h3_read_data(*req(sd), vec, count, flags); };
  r.responded = true;
  if (int rv =
          nghttp3_conn_submit_response(h3_.get(), r.stream_id, nva.data(), nva.size(), resp.has_body ? &dr : nullptr);
      rv != 0) {
    set_app_error(NGHTTP3_H3_INTERNAL_ERROR);
    return NGHTTP3_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

nghttp3_ssize Connection::h3_read_data(Request& r, nghttp3_vec* vec, std::size_t count, std::uint32_t* flags) {
  bool eof = false;
  nghttp3_ssize n = r.body.read(vec, count, eof, now_);
  if (n == NGHTTP3_ERR_WOULDBLOCK) {
    if (r.body.wake_at() != kNever) wakeups_.emplace(r.body.wake_at(), r.stream_id);
    check_reset(r);
    return n;
  }
  if (eof) {
    *flags |= NGHTTP3_DATA_FLAG_EOF;
    if (r.trailers != TrailerKind::None) {
      *flags |= NGHTTP3_DATA_FLAG_NO_END_STREAM;
      const HeaderList fields = r.trailer_fields();
      std::vector<nghttp3_nv> nva = make_nva(fields);
      if (nghttp3_conn_submit_trailers(h3_.get(), r.stream_id, nva.data(), nva.size()) != 0) {
        return NGHTTP3_ERR_CALLBACK_FAILURE;
      }
    }
  }
  return n;
}

int Connection::h3_acked_stream_data(Request& r, std::uint64_t len) {
  r.acked_body += len;
  check_reset(r);
  return 0;
}

void Connection::check_reset(Request& r) {
  // /reset-after/N resets only once all N body bytes (and, for N = 0, the response head)
  // have been acknowledged, so the client is sure to have seen them before the reset.
  if (r.route.kind != RouteKind::ResetAfter || !r.responded || r.reset_queued) return;
  if (r.body.provided() < r.route.n || r.acked_body < r.route.n || !r.stream_acked) return;
  r.reset_queued = true;
  actions_.push_back({Action::Kind::ResetStream, r.stream_id, NGHTTP3_H3_INTERNAL_ERROR, ""});
}

int Connection::h3_stream_close(std::int64_t stream_id) {
  auto it = requests_.find(stream_id);
  if (it == requests_.end()) return 0;
  if (it->second->route.kind == RouteKind::CloseAfterResponse && it->second->responded) {
    actions_.push_back({Action::Kind::Close, -1, NGHTTP3_H3_NO_ERROR, "close-after-response"});
  }
  requests_.erase(it);
  return 0;
}

}  // namespace h3server
