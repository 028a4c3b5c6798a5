// tls_session.hpp: the GnuTLS client sessions of a dial, made from its ClientConfig, and
// the texts of their handshake failures.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <string_view>

#include "result.hpp"
#include "tls_config.hpp"

namespace quicdial {

// InsecureVerifier: the server-certificate verifier of a config with "insecure": it
// accepts every certificate chain without looking at it (the handshake signature is still
// checked by GnuTLS, with the offered signature schemes). Without it a session verifies
// the chain against the compiled-in roots and the name against the server name.
struct InsecureVerifier {
  // install: makes `session` accept whatever certificate the server presents.
  static void install(gnutls_session_t session);
};

// TlsSessionDeleter: ends a GnuTLS session. It also owns the name the session checks
// the server's certificate against, which GnuTLS keeps by pointer for the session's life.
struct TlsSessionDeleter {
  std::unique_ptr<char[]> verify_name;
  void operator()(gnutls_session_t session) const noexcept { gnutls_deinit(session); }
};
using TlsSession = std::unique_ptr<gnutls_session_int, TlsSessionDeleter>;

// new_tls_session: a GnuTLS client session for QUIC (early data enabled, no
// EndOfEarlyData message; the client certificate, if any, offered whenever the server
// asks for one) with the config's priority and credentials, ALPN "h3", SNI
// `server_name` when it is a DNS name, and, unless the config is insecure, chain and
// name verification against `server_name` during the handshake (InsecureVerifier when the
// config is insecure), so that a server that
// fails it fails the handshake. `server_name` is a DNS name or an IP address literal
// (IPv6 without brackets); anything else is refused with "invalid server name "<name>"".
// The QUIC layer then configures the session for QUIC (ngtcp2_crypto_gnutls).
Result<TlsSession, std::string> new_tls_session(const ClientConfig& config, std::string_view server_name);

// tls_error_text: the display text of a handshake that failed with `gnutls_error_code`.
// A failed certificate check reads "invalid peer certificate: <reasons>"; a TLS alert
// from the peer "received fatal alert: <AlertName>"; anything else
// "TLS handshake failed: <GnuTLS text>".
std::string tls_error_text(gnutls_session_t session, int gnutls_error_code);

}  // namespace quicdial
