// tls_session.cpp: GnuTLS client sessions from a ClientConfig, and the display texts of
// failed handshakes.
#include <arpa/inet.h>

#include <cstring>

#include "gnutls_handles.hpp"
#include "tls_session.hpp"

namespace quicdial {
namespace {

// is_ip_literal: whether `name` is an IPv4 or IPv6 address literal. inet_pton reads a C
// string, so a name holding a NUL is none (it would be read as the part before the NUL).
bool is_ip_literal(const std::string& name) {
  if (name.find('\0') != std::string::npos) return false;
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

bool is_label_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// is_dns_name: labels of 1 to 63 letters, digits, '-' or '_', none starting or ending
// with '-', at most 253 bytes in all, the last label not all digits (that would be an
// IPv4 address); one trailing dot is allowed.
bool is_dns_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  bool last_all_digits = false;
  std::size_t start = 0;
  for (;;) {
    const auto dot = name.find('.', start);
    const auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    last_all_digits = true;
    for (char c : label) {
      if (!is_label_byte(c)) return false;
      if (c < '0' || c > '9') last_all_digits = false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return !last_all_digits;
}

// alert_name: the name of a TLS alert as the TLS registry spells it, in CamelCase.
std::string alert_name(int alert) {
  switch (alert) {
    case 0:
      return "CloseNotify";
    case 10:
      return "UnexpectedMessage";
    case 20:
      return "BadRecordMac";
    case 21:
      return "DecryptionFailed";
    case 22:
      return "RecordOverflow";
    case 30:
      return "DecompressionFailure";
    case 40:
      return "HandshakeFailure";
    case 41:
      return "NoCertificate";
    case 42:
      return "BadCertificate";
    case 43:
      return "UnsupportedCertificate";
    case 44:
      return "CertificateRevoked";
    case 45:
      return "CertificateExpired";
    case 46:
      return "CertificateUnknown";
    case 47:
      return "IllegalParameter";
    case 48:
      return "UnknownCA";
    case 49:
      return "AccessDenied";
    case 50:
      return "DecodeError";
    case 51:
      return "DecryptError";
    case 60:
      return "ExportRestriction";
    case 70:
      return "ProtocolVersion";
    case 71:
      return "InsufficientSecurity";
    case 80:
      return "InternalError";
    case 86:
      return "InappropriateFallback";
    case 90:
      return "UserCanceled";
    case 100:
      return "NoRenegotiation";
    case 109:
      return "MissingExtension";
    case 110:
      return "UnsupportedExtension";
    case 111:
      return "CertificateUnobtainable";
    case 112:
      return "UnrecognisedName";
    case 113:
      return "BadCertificateStatusResponse";
    case 114:
      return "BadCertificateHashValue";
    case 115:
      return "UnknownPSKIdentity";
    case 116:
      return "CertificateRequired";
    case 120:
      return "NoApplicationProtocol";
    default:
      return "Unknown(" + std::to_string(alert) + ")";
  }
}

// verify_status_text: the reasons in a GnuTLS verification status, joined by ", ".
std::string verify_status_text(unsigned status) {
  struct Reason {
    unsigned bit;
    const char* text;
  };
  static constexpr Reason kReasons[] = {
      {GNUTLS_CERT_SIGNER_NOT_FOUND, "signer not found"},
      {GNUTLS_CERT_SIGNER_NOT_CA, "signer is not a CA"},
      {GNUTLS_CERT_SIGNER_CONSTRAINTS_FAILURE, "signer constraints violated"},
      {GNUTLS_CERT_SIGNATURE_FAILURE, "signature does not verify"},
      {GNUTLS_CERT_INSECURE_ALGORITHM, "insecure signature algorithm"},
      {GNUTLS_CERT_NOT_ACTIVATED, "not yet valid"},
      {GNUTLS_CERT_EXPIRED, "expired"},
      {GNUTLS_CERT_UNEXPECTED_OWNER, "not valid for the server name"},
      {GNUTLS_CERT_PURPOSE_MISMATCH, "not valid for TLS server authentication"},
      {GNUTLS_CERT_REVOKED, "revoked"},
      {GNUTLS_CERT_REVOCATION_DATA_SUPERSEDED, "revocation data superseded"},
      {GNUTLS_CERT_REVOCATION_DATA_ISSUED_IN_FUTURE, "revocation data issued in the future"},
      {GNUTLS_CERT_MISSING_OCSP_STATUS, "required OCSP status missing"},
      {GNUTLS_CERT_INVALID_OCSP_STATUS, "invalid OCSP status"},
      {GNUTLS_CERT_UNKNOWN_CRIT_EXTENSIONS, "unknown critical extension"},
      {GNUTLS_CERT_MISMATCH, "not the expected certificate"},
  };
  std::string text;
  for (const auto& reason : kReasons) {
    if ((status & reason.bit) == 0) continue;
    if (!text.empty()) text += ", ";
    text += reason.text;
  }
  return text.empty() ? "not trusted" : text;
}

}  // namespace

void InsecureVerifier::install(gnutls_session_t session) {
  // 0 accepts the chain; GnuTLS calls this in place of any chain verification.
  gnutls_session_set_verify_function(session, [](gnutls_session_t) { return 0; });
}

Result<TlsSession, std::string> new_tls_session(const ClientConfig& config, std::string_view server_name) {
  if (!config.credentials) return Err{std::string("credentials: none in the configuration")};
  std::string name(server_name);
  const bool ip = is_ip_literal(name);
  if (!ip && !is_dns_name(name)) return Err{"invalid server name \"" + name + "\""};
  // A fully qualified name ("example.com.") is sent and checked without its final dot.
  if (!ip && name.ends_with('.')) name.pop_back();

  gnutls_session_t raw = nullptr;
  // Early data stays off in practice: no session is ever resumed. FORCE_CLIENT_CERT
  // offers the client certificate whenever the server asks, whatever issuers it names.
  constexpr unsigned kFlags =
      GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_FORCE_CLIENT_CERT;
  if (int rv = gnutls_init(&raw, kFlags); rv < 0) return Err{"gnutls_init: " + gnutls_text(rv)};
  TlsSession session(raw);

  if (int rv = gnutls_priority_set_direct(raw, config.priority.c_str(), nullptr); rv < 0) {
    return Err{"priority: " + gnutls_text(rv)};
  }
  if (int rv = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, config.credentials.get()); rv < 0) {
    return Err{"credentials: " + gnutls_text(rv)};
  }
  static constexpr unsigned char kH3[] = {'h', '3'};
  const gnutls_datum_t alpn{const_cast<unsigned char*>(kH3), sizeof kH3};
  if (int rv = gnutls_alpn_set_protocols(raw, &alpn, 1, 0); rv < 0) return Err{"ALPN: " + gnutls_text(rv)};
  if (!ip) {
    if (int rv = gnutls_server_name_set(raw, GNUTLS_NAME_DNS, name.data(), name.size()); rv < 0) {
      return Err{"server name: " + gnutls_text(rv)};
    }
  }
  if (config.insecure) {
    InsecureVerifier::install(raw);
  } else {
    // GnuTLS keeps the name by pointer: the session's deleter owns the copy.
    auto& owned = session.get_deleter().verify_name;
    owned = std::make_unique<char[]>(name.size() + 1);
    std::memcpy(owned.get(), name.c_str(), name.size() + 1);
    gnutls_session_set_verify_cert(raw, owned.get(), 0);
  }
  return session;
}

std::string tls_error_text(gnutls_session_t session, int gnutls_error_code) {
  switch (gnutls_error_code) {
    case GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR:
      return "invalid peer certificate: " + verify_status_text(gnutls_session_get_verify_cert_status(session));
    case GNUTLS_E_FATAL_ALERT_RECEIVED:
      return "received fatal alert: " + alert_name(gnutls_alert_get(session));
    case GNUTLS_E_WARNING_ALERT_RECEIVED:
      return "received warning alert: " + alert_name(gnutls_alert_get(session));
    default:
      return "TLS handshake failed: " + gnutls_text(gnutls_error_code);
  }
}

}  // namespace quicdial
