// h3_session.cpp: nghttp3 callbacks, request-stream state and flow-control credit (the
// sending side's steps are in h3_sending.cpp, the RequestStream operations that wait on
// that state in request_stream.cpp).
#include "h3_session.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <string_view>

#include "quic_connection.hpp"

namespace quicdial {

namespace {

std::string_view view(nghttp3_rcbuf* b) {
  const auto v = nghttp3_rcbuf_get_buf(b);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

// content_length: the value of the content-length field when it is a plain decimal
// number (a size hint for the body's buffers, never checked against the body), else 0.
std::uint64_t content_length(const HeaderFields& fields) {
  for (const auto& [name, value] : fields) {
    if (name != "content-length" || value.empty() || value.size() > 15) continue;
    std::uint64_t n = 0;
    for (const char c : value) {
      if (c < '0' || c > '9') return 0;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  }
  return 0;
}

// rx_pieces_hold_their_count: StreamState's invariant on its pieces: each holds its
// headroom and at least one body byte, only the last may have room left, and rx_buffered
// counts their body bytes. Linear in the pieces: for assertions only.
[[maybe_unused]] bool rx_pieces_hold_their_count(const StreamState& s, const BodyLayout& layout) {
  std::uint64_t body = 0;
  for (std::size_t i = 0; i < s.rx_pieces.size(); ++i) {
    const std::size_t size = s.rx_pieces[i].size();
    if (size <= layout.headroom || size > layout.headroom + layout.max_piece) return false;
    if (i + 1 < s.rx_pieces.size() && size != layout.headroom + layout.max_piece) return false;
    body += size - layout.headroom;
  }
  return body == s.rx_buffered;
}

// append_body: adds received body bytes to the stream's pieces. A new piece is sized for
// what the stream is likely to bring (what its content-length leaves, or else twice what
// it brought so far and at least 4 KiB; at most a whole piece), so that a large body
// fills whole pieces without reallocation and a small one takes no more than it needs.
void append_body(StreamState& s, const BodyLayout& layout, const std::uint8_t* data, std::size_t len) {
  const std::size_t piece_bytes = layout.headroom + layout.max_piece;
  s.rx_total += len;
  s.rx_buffered += len;
  while (len > 0) {
    if (s.rx_pieces.empty() || s.rx_pieces.back().size() == piece_bytes) {
      const std::uint64_t before = s.rx_total - len;  // bytes already in earlier pieces
      const std::uint64_t guess = s.rx_expected > before ? std::max<std::uint64_t>(len, s.rx_expected - before)
                                                         : std::max<std::uint64_t>({len, 2 * s.rx_total, 4096});
      Bytes piece;
      if (guess >= layout.max_piece && layout.recycler) {
        piece = layout.recycler->take();  // a whole piece, given back by its consumer
      } else {
        piece.reserve(layout.headroom + static_cast<std::size_t>(std::min<std::uint64_t>(guess, layout.max_piece)));
      }
      piece.resize(layout.headroom);
      s.rx_pieces.push_back(std::move(piece));
    }
    Bytes& piece = s.rx_pieces.back();
    const std::size_t n = std::min(len, piece_bytes - piece.size());
    if (piece.size() + n > piece.capacity()) {
      piece.reserve(std::min(piece_bytes, std::max(piece.size() + n, 2 * piece.capacity())));
    }
    piece.insert(piece.end(), data, data + n);
    data += n;
    len -= n;
  }
  assert(rx_pieces_hold_their_count(s, layout));
}

// kSliceBytes: the most request body read_data hands nghttp3 at once, so that a large
// body comes back for more now and then, where it may give way (H3Session::give_way, in
// h3_sending.cpp).
constexpr std::size_t kSliceBytes = 64 * 1024;
// replace: parks `op` in `slot`; an operation still waiting there is told off.
template <class Op>
void replace(std::shared_ptr<Op>& slot, std::shared_ptr<Op> op) {
  if (slot && !slot->done()) slot->complete(Err{std::string("another operation of this kind is waiting")});
  slot = std::move(op);
}

}  // namespace

// H3Callbacks: the nghttp3 callbacks; each casts its user data and updates the stream.
// stream_user_data is the StreamState of a request stream and null for other streams.
struct H3Callbacks {
  static H3Session& self(void* ud) { return *static_cast<H3Session*>(ud); }
  static StreamState* st(void* sud) { return static_cast<StreamState*>(sud); }

  static int acked_stream_data(nghttp3_conn*, std::int64_t, std::uint64_t len, void*, void* sud) {
    auto* s = st(sud);
    if (!s) return 0;
    // Release the bodies the peer has now acknowledged in full (never one still being
    // handed out in slices: the peer cannot acknowledge bytes it was not sent).
    while (!s->tx_queue.empty() && (s->tx_given > 0 || s->tx_given_off > 0)) {
      const std::uint64_t left = s->tx_queue.front()->size() - s->tx_acked_front;
      if (left > len) {
        s->tx_acked_front += len;
        break;
      }
      assert(s->tx_given > 0);
      len -= left;
      s->tx_queue.erase(s->tx_queue.begin());
      --s->tx_given;
      s->tx_acked_front = 0;
    }
    return 0;
  }
  // stream_close: nghttp3 lets go of a request stream. Usually that is within
  // H3Session::on_stream_close; for a stream whose header block waited for the QPACK
  // encoder stream it is later, once nghttp3 has delivered what it held, and the stream
  // leaves the session here.
  static int stream_close(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* ud, void* sud) {
    auto* s = st(sud);
    if (!s) return 0;
    auto& h = self(ud);
    h.on_closed(*s, code);
    if (s->quic_closed) h.streams_.erase(id);  // `s` lives on in the flush queue
    return 0;
  }
  static int recv_data(nghttp3_conn*, std::int64_t id, const std::uint8_t* data, std::size_t len, void* ud, void* sud) {
    auto* s = st(sud);
    if (!s || s->released) {
      self(ud).credit(id, len);  // nobody will read it
      return 0;
    }
    append_body(*s, self(ud).layout_, data, len);
    self(ud).mark(*s);
    return 0;
  }
  static int deferred_consume(nghttp3_conn*, std::int64_t id, std::size_t consumed, void* ud, void*) {
    self(ud).credit(id, consumed);
    return 0;
  }
  static int begin_headers(nghttp3_conn*, std::int64_t, void*, void* sud) {
    if (auto* s = st(sud)) {
      s->fields.clear();
      s->fields.reserve(8);  // one small allocation for a usual header section
      s->status = -1;
    }
    return 0;
  }
  static int recv_header(nghttp3_conn*, std::int64_t, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                         std::uint8_t, void*, void* sud) {
    auto* s = st(sud);
    if (!s) return 0;
    const auto n = view(name);
    const auto v = view(value);
    if (!n.empty() && n.front() == ':') {
      int status = -1;
      if (n == ":status" && v.size() == 3 && std::from_chars(v.data(), v.data() + 3, status).ec == std::errc{}) {
        s->status = status;
      }
      return 0;
    }
    s->fields.emplace_back(n, v);
    return 0;
  }
  static int end_headers(nghttp3_conn*, std::int64_t, int, void* ud, void* sud) {
    auto* s = st(sud);
    if (!s) return 0;
    if (s->status >= 100 && s->status < 200) {  // an interim response: wait for the final one
      s->fields.clear();
      return 0;
    }
    // nghttp3 reports one final head per stream: a header section after it is trailers.
    assert(!s->head && !s->head_delivered);
    s->rx_expected = content_length(s->fields);
    s->head =
        ResponseHeadIn{static_cast<std::uint16_t>(s->status < 0 ? 0 : s->status), std::move(s->fields), std::nullopt};
    s->fields.clear();
    self(ud).mark(*s);
    return 0;
  }
  static int begin_trailers(nghttp3_conn*, std::int64_t, void*, void* sud) {
    if (auto* s = st(sud)) s->fields.clear();
    return 0;
  }
  static int recv_trailer(nghttp3_conn*, std::int64_t, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                          std::uint8_t, void*, void* sud) {
    auto* s = st(sud);
    const auto n = view(name);
    if (s && !(n.size() > 0 && n.front() == ':')) s->fields.emplace_back(n, view(value));
    return 0;
  }
  static int end_trailers(nghttp3_conn*, std::int64_t, int, void* ud, void* sud) {
    if (auto* s = st(sud)) {
      s->trailers = std::move(s->fields);
      s->fields.clear();
      self(ud).mark(*s);
    }
    return 0;
  }
  // stop_sending / reset_stream: nghttp3 gives up on a stream (a malformed response).
  static int stop_sending(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* ud, void* sud) {
    ngtcp2_conn_shutdown_stream_read(self(ud).quic_, id, code);
    if (auto* s = st(sud); s && !s->rx_eof && !s->rx_error) {
      s->rx_error = "stream aborted with code " + h3_error_name(code);
      self(ud).mark(*s);
    }
    return 0;
  }
  static int reset_stream(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* ud, void* sud) {
    ngtcp2_conn_shutdown_stream_write(self(ud).quic_, id, code);
    if (auto* s = st(sud); s && !s->tx_error) {
      s->tx_error = "stream aborted with code " + h3_error_name(code);
      self(ud).mark(*s);
    }
    return 0;
  }
  static int end_stream(nghttp3_conn*, std::int64_t, void* ud, void* sud) {
    if (auto* s = st(sud)) {
      s->rx_eof = true;
      self(ud).mark(*s);
    }
    return 0;
  }
  static int shutdown(nghttp3_conn*, std::int64_t id, void* ud) {
    // GOAWAY: requests on streams from `id` on will not be processed.
    auto& h = self(ud);
    for (auto& [sid, s] : h.streams_) {
      if (sid < id) continue;
      const std::string text = "request not processed: the server sent GOAWAY";
      if (!s->rx_eof && !s->rx_error) s->rx_error = text;
      if (!s->fin_taken && !s->tx_error) s->tx_error = text;
      h.mark(*s);
    }
    return 0;
  }
  // read_data: hands nghttp3 the next slice of the request body (at most kSliceBytes),
  // with the end of the request on the call that hands the last bytes.
  static nghttp3_ssize read_data(nghttp3_conn*, std::int64_t, nghttp3_vec* vec, std::size_t veccnt,
                                 std::uint32_t* pflags, void* ud, void* sud) {
    auto* s = st(sud);
    if (!s) return NGHTTP3_ERR_CALLBACK_FAILURE;
    auto& h = self(ud);
    if (s->tx_given < s->tx_queue.size() && h.give_way(*s)) return NGHTTP3_ERR_WOULDBLOCK;
    std::size_t n = 0;
    std::size_t budget = kSliceBytes;
    while (s->tx_given < s->tx_queue.size() && n < veccnt && budget > 0) {
      const auto& body = *s->tx_queue[s->tx_given];
      const std::size_t take = std::min(body.size() - s->tx_given_off, budget);
      if (take > 0) {
        vec[n].base = const_cast<std::uint8_t*>(body.data()) + s->tx_given_off;
        vec[n].len = take;
        ++n;
        budget -= take;
        s->tx_given_off += take;
      }
      if (s->tx_given_off == body.size()) {
        ++s->tx_given;
        s->tx_given_off = 0;
      }
    }
    if (n > 0) s->tx_gave_way = false;
    if (s->tx_given == s->tx_queue.size() && s->fin_requested) {
      *pflags |= NGHTTP3_DATA_FLAG_EOF;
      s->fin_taken = true;
    } else if (n == 0) {
      return NGHTTP3_ERR_WOULDBLOCK;
    }
    h.mark(*s);
    return static_cast<nghttp3_ssize>(n);
  }
};

Result<Unit, std::string> H3Session::start() {
  nghttp3_callbacks cb{};
  cb.acked_stream_data = H3Callbacks::acked_stream_data;
  cb.stream_close = H3Callbacks::stream_close;
  cb.recv_data = H3Callbacks::recv_data;
  cb.deferred_consume = H3Callbacks::deferred_consume;
  cb.begin_headers = H3Callbacks::begin_headers;
  cb.recv_header = H3Callbacks::recv_header;
  cb.end_headers = H3Callbacks::end_headers;
  cb.begin_trailers = H3Callbacks::begin_trailers;
  cb.recv_trailer = H3Callbacks::recv_trailer;
  cb.end_trailers = H3Callbacks::end_trailers;
  cb.stop_sending = H3Callbacks::stop_sending;
  cb.end_stream = H3Callbacks::end_stream;
  cb.reset_stream = H3Callbacks::reset_stream;
  cb.shutdown = H3Callbacks::shutdown;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  // The server's QPACK encoder may keep header fields in a dynamic table of up to
  // kQpackTableBytes (ours, per connection) and refer to them, and up to kQpackBlocked
  // streams may wait for the table entries they refer to (nghttp3 holds their bytes and
  // returns their credit through deferred_consume). A server then sends the fields that
  // every response repeats (server, content-type) as a reference of a byte or two rather
  // than as Huffman-coded text each time, which is less for it to encode and for us to
  // decode. The values are those of the ngtcp2 example client.
  constexpr std::size_t kQpackTableBytes = 4096;
  constexpr std::size_t kQpackBlocked = 100;
  settings.qpack_max_dtable_capacity = kQpackTableBytes;
  settings.qpack_blocked_streams = kQpackBlocked;
  nghttp3_conn* conn = nullptr;
  if (const int rv = nghttp3_conn_client_new(&conn, &cb, &settings, nullptr, this); rv != 0) {
    return Err{std::string("HTTP/3 client: ") + nghttp3_strerror(rv)};
  }
  h3_.reset(conn);

  std::int64_t ids[3];
  for (auto& id : ids) {
    if (const int rv = ngtcp2_conn_open_uni_stream(quic_, &id, nullptr); rv != 0) {
      return Err{std::string("opening the HTTP/3 control streams: ") + ngtcp2_strerror(rv)};
    }
  }
  int rv = nghttp3_conn_bind_control_stream(conn, ids[0]);
  if (rv == 0) rv = nghttp3_conn_bind_qpack_streams(conn, ids[1], ids[2]);
  if (rv != 0) return Err{std::string("binding the HTTP/3 control streams: ") + nghttp3_strerror(rv)};
  return Unit{};
}

int H3Session::on_stream_data(std::int64_t id, const std::uint8_t* data, std::size_t len, bool fin) {
  assert_confined();
  const auto consumed = nghttp3_conn_read_stream(h3_.get(), id, data, len, fin ? 1 : 0);
  if (consumed < 0) return static_cast<int>(consumed);
  credit(id, static_cast<std::uint64_t>(consumed));  // framing and headers: at once
  return 0;
}

int H3Session::on_acked(std::int64_t id, std::uint64_t len) {
  assert_confined();
  return nghttp3_conn_add_ack_offset(h3_.get(), id, len);
}

int H3Session::on_stream_close(std::int64_t id, std::uint64_t app_error_code) {
  assert_confined();
  int rv = nghttp3_conn_close_stream(h3_.get(), id, app_error_code);
  const bool h3_knew = rv != NGHTTP3_ERR_STREAM_NOT_FOUND;
  if (!h3_knew) rv = 0;
  const auto it = streams_.find(id);
  if (it == streams_.end()) return rv;
  StreamState& s = *it->second;
  s.quic_closed = true;
  if (rv == 0 && h3_knew && !s.closed) {
    // nghttp3 keeps the stream: its response head refers to QPACK table entries that the
    // server's encoder stream has not brought yet, and nghttp3 holds the rest of the
    // stream, its end included, until it can decode the head. The stream is complete
    // only once nghttp3 has delivered all of it (H3Callbacks::stream_close); until then
    // it stays here, since nghttp3 still points at it.
    return 0;
  }
  on_closed(s, app_error_code);  // no-op when nghttp3's callback already ran
  streams_.erase(it);
  return rv;
}

void H3Session::on_closed(StreamState& s, std::uint64_t app_error_code) {
  if (s.closed) return;
  s.closed = true;
  if (!s.rx_eof && !s.rx_error) s.rx_error = "stream closed with code " + h3_error_name(app_error_code);
  // A request that was not all sent: the server stopped reading it (STOP_SENDING, whose
  // code ngtcp2 reports here). H3_NO_ERROR means the server answers without the rest
  // (RFC 9114, 4.1), which is no failure of the request.
  if (!s.fin_taken && !s.tx_error && !s.tx_stopped_clean) {
    if (app_error_code == NGHTTP3_H3_NO_ERROR) {
      s.tx_stopped_clean = true;
    } else {
      s.tx_error = "stream stopped by peer with code " + h3_error_name(app_error_code);
    }
  }
  s.tx_queue.clear();
  s.tx_given = 0;
  s.tx_given_off = 0;
  s.tx_acked_front = 0;
  mark(s);
}

int H3Session::on_stream_reset(std::int64_t id, std::uint64_t app_error_code) {
  assert_confined();
  const int rv = nghttp3_conn_shutdown_stream_read(h3_.get(), id);
  if (auto* s = find(id); s && !s->rx_eof && !s->rx_error) {
    s->rx_error = "stream reset by peer with code " + h3_error_name(app_error_code);
    mark(*s);
  }
  return rv == NGHTTP3_ERR_STREAM_NOT_FOUND ? 0 : rv;
}

Result<std::shared_ptr<StreamState>, std::string> H3Session::submit_request(std::int64_t id, const HttpRequest& req,
                                                                            bool end_stream) {
  assert_confined();
  // The usual few fields go in an array on the stack; only a long head allocates.
  constexpr std::size_t kOnStack = 32;
  nghttp3_nv stack_nva[kOnStack];
  std::vector<nghttp3_nv> heap_nva;
  const std::size_t count = 4 + req.headers.size();
  if (count > kOnStack) heap_nva.resize(count);
  nghttp3_nv* const nva_data = count > kOnStack ? heap_nva.data() : stack_nva;
  std::size_t nva_size = 0;
  auto add = [&](std::string_view name, std::string_view value) {
    nva_data[nva_size++] = nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                                      value.size(), NGHTTP3_NV_FLAG_NONE};
  };
  add(":method", req.method);
  add(":scheme", req.scheme);
  if (!req.authority.empty()) add(":authority", req.authority);
  add(":path", req.path_and_query);
  for (const auto& [name, value] : req.headers) add(name, value);

  auto s = std::allocate_shared<StreamState>(handler_memory::Recycling<void>{}, id);
  // Without a data reader nghttp3 ends the stream right after the head.
  const nghttp3_data_reader reader{H3Callbacks::read_data};
  if (const int rv =
          nghttp3_conn_submit_request(h3_.get(), id, nva_data, nva_size, end_stream ? nullptr : &reader, s.get());
      rv != 0) {
    return Err{std::string(nghttp3_strerror(rv))};
  }
  if (end_stream) s->fin_requested = s->fin_taken = true;
  streams_.emplace(id, s);
  return s;
}

void H3Session::begin_recv_response(StreamState& s, std::shared_ptr<HeadOp> op, bool take_whole_body) {
  assert_confined();
  s.head_takes_body = take_whole_body;
  replace(s.head_op, std::move(op));
  mark(s);
}

void H3Session::begin_recv_data(StreamState& s, std::shared_ptr<DataOp> op) {
  assert_confined();
  credit(s.id, std::exchange(s.rx_handed, 0));  // the previous chunk has been consumed
  replace(s.data_op, std::move(op));
  mark(s);
}

void H3Session::begin_send_data(StreamState& s, std::shared_ptr<const Bytes> body, bool last,
                                std::shared_ptr<SendOp> op) {
  assert_confined();
  if (s.fin_requested) {
    op->complete(Err{std::string("request body after the end of the request")});
    return;
  }
  // With `last` the end of the request rides on the body's last bytes: nghttp3 0.8 can
  // lose a separate zero-byte end whose preceding body is acknowledged before it is sent.
  if (last) s.fin_requested = true;
  if (!s.closed && !s.tx_error && !s.tx_stopped_clean && !s.conn_error) {
    s.tx_queue.push_back(std::move(body));
    nghttp3_conn_resume_stream(h3_.get(), s.id);
  }
  replace(s.send_op, std::move(op));
  s.send_op_wants_fin = false;
  mark(s);
}

void H3Session::begin_finish(StreamState& s, std::shared_ptr<SendOp> op) {
  assert_confined();
  if (!s.fin_requested) {
    s.fin_requested = true;
    if (!s.closed && !s.conn_error) nghttp3_conn_resume_stream(h3_.get(), s.id);
  }
  replace(s.send_op, std::move(op));
  s.send_op_wants_fin = true;
  mark(s);
}

void H3Session::release(StreamState& s, bool shut_down) {
  assert_confined();
  s.released = true;
  credit(s.id, std::exchange(s.rx_handed, 0) + std::exchange(s.rx_buffered, 0));
  BodyPieces().swap(s.rx_pieces);
  if (shut_down && !s.closed && !s.quic_closed) {
    const bool rx_done = s.rx_eof || s.rx_error;
    const bool tx_done = s.fin_taken || s.tx_error || s.tx_stopped_clean;
    if (!rx_done) {
      ngtcp2_conn_shutdown_stream_read(quic_, s.id, NGHTTP3_H3_REQUEST_CANCELLED);
      nghttp3_conn_shutdown_stream_read(h3_.get(), s.id);
    }
    if (!tx_done) {
      ngtcp2_conn_shutdown_stream_write(quic_, s.id, NGHTTP3_H3_REQUEST_CANCELLED);
      nghttp3_conn_shutdown_stream_write(h3_.get(), s.id);
    }
  }
  const auto gone = [] { return Err{std::string("request stream released")}; };
  if (s.head_op) s.head_op->complete(gone());
  if (s.data_op) s.data_op->complete(gone());
  if (s.send_op) s.send_op->complete(gone());
  s.head_op.reset();
  s.data_op.reset();
  s.send_op.reset();
}

void H3Session::fail_all(const std::string& text) {
  assert_confined();
  for (auto& [id, s] : streams_) {
    if (!s->conn_error) s->conn_error = text;
    mark(*s);
  }
}

void H3Session::mark(StreamState& s) {
  if (s.dirty) return;
  s.dirty = true;
  dirty_.push_back(s.shared_from_this());
}

void H3Session::flush() {
  assert_confined();
  // Two vectors taking turns keep their capacity: marking allocates nothing once warm.
  while (!dirty_.empty()) {
    flushing_.swap(dirty_);
    for (auto& s : flushing_) {
      s->dirty = false;
      pump(*s);
    }
    flushing_.clear();
  }
}

// pump: completes each waiting operation of `s` whose outcome is known. Data already
// received is handed out before any error; a stream's own error wins over the
// connection's.
void H3Session::pump(StreamState& s) {
  const std::string* rx_fail = s.rx_error ? &*s.rx_error : s.conn_error ? &*s.conn_error : nullptr;
  if (s.head_op) {
    if (s.head) {
      if (s.head_takes_body && s.rx_eof && !s.rx_error) {
        // Handed out as a data_op would hand it out: credited at the next ask or release.
        BodyChunk& chunk = s.head->whole_body.emplace();
        chunk.pieces.swap(s.rx_pieces);
        s.rx_handed += std::exchange(s.rx_buffered, 0);
        chunk.end = true;
        chunk.trailers = s.trailers;
      }
      s.head_op->complete(std::move(*s.head));
      s.head.reset();
      s.head_delivered = true;
    } else if (s.head_delivered) {
      s.head_op->complete(Err{std::string("response head already received")});
    } else if (s.rx_error) {
      s.head_op->complete(Err{*s.rx_error});
    } else if (s.rx_eof) {
      s.head_op->complete(Err{std::string("stream ended before the response head")});
    } else if (s.tx_error) {  // the request did not get through: no response will come
      s.head_op->complete(Err{*s.tx_error});
    } else if (s.conn_error) {
      s.head_op->complete(Err{*s.conn_error});
    }
    if (s.head_op->done()) s.head_op.reset();
  }
  if (s.data_op) {
    // The end rides along with the last bytes unless an error must follow them.
    const bool end = s.rx_eof && !s.rx_error;
    if (s.rx_buffered > 0 || end) {
      BodyChunk chunk;
      chunk.pieces.swap(s.rx_pieces);
      s.rx_handed = std::exchange(s.rx_buffered, 0);
      chunk.end = end;
      if (end) chunk.trailers = s.trailers;
      s.data_op->complete(std::move(chunk));
    } else if (rx_fail) {
      s.data_op->complete(Err{*rx_fail});
    }
    if (s.data_op->done()) s.data_op.reset();
  }
  if (s.send_op) {
    const bool taken = s.send_op_wants_fin ? s.fin_taken : s.tx_given == s.tx_queue.size();
    if (taken && !s.tx_error) {
      s.send_op->complete(Unit{});
    } else if (s.tx_stopped_clean) {
      s.send_op->complete(Unit{});
    } else if (s.tx_error) {
      s.send_op->complete(Err{*s.tx_error});
    } else if (s.conn_error) {
      s.send_op->complete(Err{*s.conn_error});
    }
    if (s.send_op->done()) s.send_op.reset();
  }
}

void H3Session::credit(std::int64_t id, std::uint64_t n) {
  if (n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(quic_, id, n);
  ngtcp2_conn_extend_max_offset(quic_, n);
}

StreamState* H3Session::find(std::int64_t id) {
  const auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

}  // namespace quicdial
