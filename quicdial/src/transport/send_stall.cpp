// send_stall.cpp: the watch for a connection whose congestion window ngtcp2 will never
// free, and the way out of it: the connection moves to a fresh local port.
//
// ngtcp2 0.12 counts an acknowledgement that carries a PING (it adds one to every fourth
// acknowledgement it sends) as in flight, but arms no probe timeout for it: only an
// acknowledgement of a later packet would declare it lost. When such packets fill the
// congestion window and the peer never acknowledges them (the path lost them), the
// connection can send nothing but bare acknowledgements, which ask for none in return.
// Nothing it sends or receives then frees the window: new requests, request bodies and
// the credit the server waits for stay queued until the idle timeout, on a path that
// is alive. Later ngtcp2 releases arm the probe timeout for these packets; 0.12 has no
// call that sends a probe. An immediate migration does what is needed: it resets the
// congestion state (nothing in flight, the initial window) and what waits leaves at once,
// on a new port, with the server validating the new path as for any migration.
#include <cassert>
#include <cstring>

#include "quic_connection.hpp"

namespace quicdial {

namespace {

// kStallPtos / kStallFloor: how long the window must stay full with nothing that ngtcp2
// would probe for, before the connection moves: three probe timeouts (by then an
// acknowledgement of those packets that was merely late has come), at least 200 ms.
constexpr std::uint64_t kStallPtos = 3;
constexpr ngtcp2_duration kStallFloor = 200 * NGTCP2_MILLISECONDS;

}  // namespace

void QuicConnection::watch_send_stall(ngtcp2_tstamp ts) {
  assert(confined());
  assert((stall_.since == UINT64_MAX) == (stall_.deadline == UINT64_MAX));
  ngtcp2_conn* conn = conn_.get();
  // Most passes end here: the window has room.
  if (phase_ != Phase::established || ngtcp2_conn_get_cwnd_left(conn) != 0) {
    stall_ = {};
    return;
  }
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn, &cs);
  if (cs.loss_detection_timer != UINT64_MAX) {  // ngtcp2 will probe or declare losses itself
    stall_ = {};
    return;
  }
  // The same episode while nothing left and nothing was acknowledged.
  if (stall_.since != UINT64_MAX && cs.bytes_in_flight == stall_.bytes_in_flight) return;
  const ngtcp2_duration grace = std::max(kStallFloor, kStallPtos * ngtcp2_conn_get_pto(conn));
  stall_ = SendStall{ts, ts + grace, cs.bytes_in_flight, false};
}

ngtcp2_tstamp QuicConnection::send_stall_deadline() const { return stall_.moved ? UINT64_MAX : stall_.deadline; }

void QuicConnection::on_send_stall(ngtcp2_tstamp ts) {
  assert(confined());
  // The episode must still be the one the deadline was set for.
  const ngtcp2_tstamp since = stall_.since;
  watch_send_stall(ts);
  if (stall_.since != since || since == UINT64_MAX) return;
  stall_.moved = true;  // one move per episode, whether it works or not
  ngtcp2_conn* conn = conn_.get();
  auto fresh = UdpSocket::open(strand_.get_inner_executor(), socket_.remote_endpoint());
  if (!fresh || fresh.value().connect_error() != 0) return;
  UdpSocket& socket = fresh.value();
  // ngtcp2 copies the addresses.
  ngtcp2_path path = path_;
  path.local = {const_cast<ngtcp2_sockaddr*>(socket.local_sockaddr()), socket.local_socklen()};
  // Refused when the server disabled migration or left no spare connection ID: the
  // connection then stays as it is, to its idle timeout.
  if (ngtcp2_conn_initiate_immediate_migration(conn, &path, ts) != 0) return;
  // From here on the old socket is gone: what it still had to send counts as lost, and
  // packets still on their way to it are lost too.
  socket_.close();
  socket_ = std::move(socket);
  ++socket_serial_;
  std::memcpy(&local_sa_, socket_.local_sockaddr(), socket_.local_socklen());
  path_.local.addrlen = socket_.local_socklen();
  send_blocked_ = false;
  wait_readable();
}

}  // namespace quicdial
