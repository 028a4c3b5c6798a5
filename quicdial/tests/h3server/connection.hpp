// connection.hpp: one QUIC connection of h3testserver with its HTTP/3 layer.
//
// Transport work (packets, timers, closing) lives in connection.cpp, the HTTP/3 request
// handling in connection_http.cpp. All ngtcp2/nghttp3 callbacks are thin static thunks that
// cast user_data back to the Connection and call a member; members report failures by
// returning the library's CALLBACK_FAILURE code after recording the close error.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include "clock.hpp"
#include "request.hpp"
#include "tls_context.hpp"

namespace h3server {

class Server;

struct QuicConnDeleter {
  void operator()(ngtcp2_conn* c) const { ngtcp2_conn_del(c); }
};
struct H3ConnDeleter {
  void operator()(nghttp3_conn* c) const { nghttp3_conn_del(c); }
};

// kScidLen: length of every connection ID this server issues, in bytes; short-header
// packets are routed by a DCID of this length.
inline constexpr std::size_t kScidLen = 18;

class Connection {
 public:
  explicit Connection(Server& server);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // init: accepts the client's first Initial (`hd`) that arrived on `path`; false (with
  // `error`) when the connection cannot be set up.
  bool init(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path, Timestamp now, std::string& error);

  // on_datagram: one received UDP payload for this connection.
  void on_datagram(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len, Timestamp now);

  // deadline: when service() must run next (0: at once).
  Timestamp deadline() const;
  // service: timers, queued actions and sending.
  void service(Timestamp now);
  // dead: the connection is finished and may be deleted.
  bool dead() const { return state_ == State::Dead; }
  // cid_keys: the connection IDs routed to this connection, as map keys.
  const std::vector<std::string>& cid_keys() const { return cid_keys_; }

 private:
  enum class State { Active, Closing, Draining, Dead };

  // Action: work that callbacks may not do themselves (ngtcp2 forbids stream shutdown and
  // writes from inside its callbacks), run once the library call returns.
  struct Action {
    enum class Kind { ResetStream, RefuseStream, StopSending, Close } kind;
    std::int64_t stream_id = -1;
    std::uint64_t code = 0;
    const char* reason = "";
  };

  // --- transport (connection.cpp)
  void register_cid(const ngtcp2_cid& cid);
  void unregister_cid(const ngtcp2_cid& cid);
  void handle_library_error(int rv, Timestamp now);
  void start_closing(Timestamp now);
  void enter_draining(Timestamp now);
  void run_actions(Timestamp now);
  void run_wakeups(Timestamp now);
  void write(Timestamp now);
  Request* next_raw_stream();
  void set_app_error(std::uint64_t code);
  int on_handshake_completed();
  int on_recv_stream_data(std::uint32_t flags, std::int64_t stream_id, const std::uint8_t* data, std::size_t len);
  int on_acked_stream_data_offset(std::int64_t stream_id, std::uint64_t len);
  int on_stream_close(std::uint32_t flags, std::int64_t stream_id, std::uint64_t app_error_code);
  int on_stream_read_shutdown(std::int64_t stream_id);
  // on_stop_sending_written: ngtcp2 wrote a STOP_SENDING (it drops one queued for a stream
  // whose end has arrived meanwhile).
  int on_stop_sending_written(std::int64_t stream_id);
  int on_extend_max_remote_streams_bidi(std::uint64_t max_streams);
  int on_extend_max_stream_data(std::int64_t stream_id);
  int on_get_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen);
  int on_remove_connection_id(const ngtcp2_cid* cid);

  // --- HTTP/3 (connection_http.cpp)
  bool setup_http();
  void consume(std::int64_t stream_id, std::size_t n);
  // note_stream_bytes: `n` more request stream bytes arrived on `stream_id`; a held
  // /stop-sending stops once they fill the stream's initial window.
  void note_stream_bytes(std::int64_t stream_id, std::size_t n);
  void queue_stop(Request& r);
  ConnectionInfo info() const;
  int respond(Request& r);
  void check_reset(Request& r);
  int h3_begin_headers(std::int64_t stream_id);
  int h3_end_headers(Request& r);
  int h3_end_stream(Request& r);
  int h3_stream_close(std::int64_t stream_id);
  int h3_acked_stream_data(Request& r, std::uint64_t len);
  nghttp3_ssize h3_read_data(Request& r, nghttp3_vec* vec, std::size_t count, std::uint32_t* flags);
  static void fill_h3_callbacks(nghttp3_callbacks& cb);

  static void fill_quic_callbacks(ngtcp2_callbacks& cb);
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);

  Server& server_;
  State state_ = State::Active;
  Timestamp now_ = 0;         // time of the current entry from the event loop
  bool needs_write_ = false;  // something may be ready to send
  // flush_now_: a STOP_SENDING queued by this datagram must be written before the next one
  // is read (see h3_end_headers).
  bool flush_now_ = false;
  ngtcp2_connection_close_error ccerr_{};
  bool ccerr_set_ = false;
  std::vector<std::uint8_t> close_pkt_;  // the CONNECTION_CLOSE packet, resent while closing
  sockaddr_storage close_remote_{};
  socklen_t close_remote_len_ = 0;
  Timestamp close_deadline_ = kNever;

  std::vector<std::string> cid_keys_;
  std::vector<Action> actions_;
  std::multimap<Timestamp, std::int64_t> wakeups_;  // paced bodies waiting for their next chunk
  std::deque<std::int64_t> raw_pending_;            // streams with Request::raw bytes left to send
  std::vector<std::int64_t> raw_blocked_;           // ... blocked by stream flow control

  std::uint64_t sequence_ = 0;  // handshake order, from 1; 0 until the handshake completes
  std::string cipher_;
  std::string client_subject_;

  ngtcp2_crypto_conn_ref conn_ref_{};
  Session session_;
  std::unordered_map<std::int64_t, std::unique_ptr<Request>> requests_;
  std::unique_ptr<ngtcp2_conn, QuicConnDeleter> conn_;
  std::unique_ptr<nghttp3_conn, H3ConnDeleter> h3_;
};

}  // namespace h3server
