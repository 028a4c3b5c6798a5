// tls_context.hpp: the server's GnuTLS credentials and the per-connection TLS 1.3 session
// that ngtcp2's GnuTLS glue drives.
#pragma once

#include <memory>
#include <string>
#include <type_traits>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace h3server {

struct CredentialsDeleter {
  void operator()(gnutls_certificate_credentials_t c) const { gnutls_certificate_free_credentials(c); }
};
using Credentials = std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, CredentialsDeleter>;

struct SessionDeleter {
  void operator()(gnutls_session_t s) const { gnutls_deinit(s); }
};
using Session = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, SessionDeleter>;

// TlsContext: the certificate and key every connection presents, and whether connections
// ask the client for a certificate (asked for, never required, never verified).
class TlsContext {
 public:
  // load: reads the PEM files; on failure returns null and fills `error`.
  static std::unique_ptr<TlsContext> load(const std::string& cert_file, const std::string& key_file,
                                          bool request_client_cert, std::string& error);

  // new_session: a server session offering ALPN "h3" only, whose QUIC callbacks find the
  // ngtcp2 connection through `ref` (which must outlive the session); null on failure.
  Session new_session(ngtcp2_crypto_conn_ref* ref, std::string& error) const;

 private:
  TlsContext(Credentials cred, bool request_client_cert)
      : cred_(std::move(cred)), request_client_cert_(request_client_cert) {}

  Credentials cred_;
  bool request_client_cert_;
};

// negotiated_suite: the IANA name of the session's cipher suite, e.g. "TLS_AES_128_GCM_SHA256".
std::string negotiated_suite(gnutls_session_t session);

// peer_subject: the RFC 4514 subject DN of the client's certificate, or "" without one.
std::string peer_subject(gnutls_session_t session);

}  // namespace h3server
