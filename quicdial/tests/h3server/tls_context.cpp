#include "tls_context.hpp"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace h3server {

namespace {

// kPriority: TLS 1.3 only, every QUIC-capable suite; no %SERVER_PRECEDENCE, so the client's
// order of suites decides which one is chosen.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
    "+GROUP-SECP384R1:+GROUP-SECP521R1";

struct CrtDeleter {
  void operator()(gnutls_x509_crt_t c) const { gnutls_x509_crt_deinit(c); }
};

}  // namespace

std::unique_ptr<TlsContext> TlsContext::load(const std::string& cert_file, const std::string& key_file,
                                             bool request_client_cert, std::string& error) {
  gnutls_certificate_credentials_t raw = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&raw); rv != 0) {
    error = std::string("gnutls_certificate_allocate_credentials: ") + gnutls_strerror(rv);
    return nullptr;
  }
  Credentials cred(raw);
  if (int rv = gnutls_certificate_set_x509_key_file(raw, cert_file.c_str(), key_file.c_str(), GNUTLS_X509_FMT_PEM);
      rv != 0) {
    error = "loading " + cert_file + " / " + key_file + ": " + gnutls_strerror(rv);
    return nullptr;
  }
  return std::unique_ptr<TlsContext>(new TlsContext(std::move(cred), request_client_cert));
}

Session TlsContext::new_session(ngtcp2_crypto_conn_ref* ref, std::string& error) const {
  gnutls_session_t raw = nullptr;
  if (int rv = gnutls_init(&raw, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) {
    error = std::string("gnutls_init: ") + gnutls_strerror(rv);
    return nullptr;
  }
  Session session(raw);
  if (int rv = gnutls_priority_set_direct(raw, kPriority, nullptr); rv != 0) {
    error = std::string("gnutls_priority_set_direct: ") + gnutls_strerror(rv);
    return nullptr;
  }
  if (ngtcp2_crypto_gnutls_configure_server_session(raw) != 0) {
    error = "ngtcp2_crypto_gnutls_configure_server_session failed";
    return nullptr;
  }
  gnutls_session_set_ptr(raw, ref);
  if (int rv = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, cred_.get()); rv != 0) {
    error = std::string("gnutls_credentials_set: ") + gnutls_strerror(rv);
    return nullptr;
  }
  if (request_client_cert_) {
    gnutls_certificate_server_set_request(raw, GNUTLS_CERT_REQUEST);
    // No CA names in the CertificateRequest: the client may send any certificate.
    gnutls_certificate_send_x509_rdn_sequence(raw, 1);
  }
  static const unsigned char kH3[] = {'h', '3'};
  gnutls_datum_t alpn{const_cast<unsigned char*>(kH3), sizeof kH3};
  if (int rv = gnutls_alpn_set_protocols(raw, &alpn, 1, GNUTLS_ALPN_MANDATORY); rv != 0) {
    error = std::string("gnutls_alpn_set_protocols: ") + gnutls_strerror(rv);
    return nullptr;
  }
  return session;
}

std::string negotiated_suite(gnutls_session_t session) {
  const char* name = gnutls_ciphersuite_get(session);
  return name ? name : "";
}

std::string peer_subject(gnutls_session_t session) {
  unsigned int count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) return "";
  gnutls_x509_crt_t raw = nullptr;
  if (gnutls_x509_crt_init(&raw) != 0) return "";
  std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDeleter> crt(raw);
  if (gnutls_x509_crt_import(raw, &certs[0], GNUTLS_X509_FMT_DER) != 0) return "";
  gnutls_datum_t dn{};
  if (gnutls_x509_crt_get_dn3(raw, &dn, 0) != 0) return "";
  std::string out(reinterpret_cast<const char*>(dn.data), dn.size);
  gnutls_free(dn.data);
  return out;
}

}  // namespace h3server
