// h3_sending.cpp: H3Session's sending side: request bodies and ends queued for nghttp3,
// what the transport's write pass takes from it, and the order in which request streams
// get to write.
#include <cassert>

#include "h3_session.hpp"

namespace quicdial {

namespace {

// kFreshBytes: a request stream that has written less than this is fresh: a stream that
// has written more gives way to it at its next slice, so that a request's head and a small
// body do not wait for a large upload sent before them (nghttp3 0.8 sends the streams of
// one urgency one after the other, the oldest first, and a client cannot change that).
constexpr std::uint64_t kFreshBytes = 64 * 1024;

}  // namespace

nghttp3_ssize H3Session::writev_stream(std::int64_t* id, int* fin, nghttp3_vec* vec, std::size_t veccnt) {
  assert_confined();
  return nghttp3_conn_writev_stream(h3_.get(), id, fin, vec, veccnt);
}
int H3Session::add_write_offset(std::int64_t id, std::size_t n, bool end) {
  assert_confined();
  if (ngtcp2_is_bidi_stream(id)) {
    if (auto* s = find(id)) {
      s->tx_written += n;
      if (end) s->tx_all_written = true;
    }
  }
  return nghttp3_conn_add_write_offset(h3_.get(), id, n);
}

bool H3Session::give_way(StreamState& s) {
  if (s.tx_written < kFreshBytes || s.tx_gave_way || !fresh_waiting(s)) return false;
  s.tx_gave_way = true;  // once per slice: a fresh stream that cannot write holds it up no longer
  gave_way_.push_back(s.id);
  return true;
}

bool H3Session::fresh_waiting(const StreamState& s) const {
  for (const auto& [id, t] : streams_) {
    if (t.get() == &s || t->released || t->closed || t->quic_closed || t->tx_error || t->tx_stopped_clean ||
        t->conn_error || t->tx_all_written || t->tx_written >= kFreshBytes) {
      continue;
    }
    // Its head, or body or end handed to nghttp3 and not all written: it waits. A stream
    // waiting for its body from the request task has nothing to write yet.
    if (t->tx_written == 0 || t->fin_taken || t->tx_given < t->tx_queue.size()) return true;
  }
  return false;
}

bool H3Session::end_write_pass() {
  assert_confined();
  if (gave_way_.empty()) return false;
  for (const std::int64_t id : gave_way_) {
    if (auto* s = find(id); s && !s->closed && !s->quic_closed) nghttp3_conn_resume_stream(h3_.get(), id);
  }
  gave_way_.clear();
  return true;
}

int H3Session::on_extend_max_stream_data(std::int64_t id) {
  assert_confined();
  const int rv = nghttp3_conn_unblock_stream(h3_.get(), id);
  return rv == NGHTTP3_ERR_STREAM_NOT_FOUND ? 0 : rv;
}

void H3Session::block_stream(std::int64_t id) { nghttp3_conn_block_stream(h3_.get(), id); }
void H3Session::on_write_shut(std::int64_t id) { nghttp3_conn_shutdown_stream_write(h3_.get(), id); }

void H3Session::on_stop_sending(std::int64_t id, std::uint64_t app_error_code) {
  assert_confined();
  auto* s = find(id);
  if (!s || s->released || s->closed || s->tx_error || s->tx_stopped_clean) return;
  nghttp3_conn_shutdown_stream_write(h3_.get(), id);
  if (app_error_code == NGHTTP3_H3_NO_ERROR) {
    s->tx_stopped_clean = true;  // RFC 9114, 4.1: a complete response follows
  } else {
    s->tx_error = "stream stopped by peer with code " + h3_error_name(app_error_code);
  }
  mark(*s);
}

}  // namespace quicdial
