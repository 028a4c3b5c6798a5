// tls_config.hpp: the TLS 1.3 and QUIC client configuration of one dial (tls_session.hpp
// makes the GnuTLS client sessions from it).
#pragma once

#include <gnutls/gnutls.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "records.hpp"
#include "result.hpp"
#include "root_store.hpp"

namespace quicdial {

// kDefaultIdleTimeoutMs: the QUIC max_idle_timeout, in milliseconds, of a head that
// gives none.
inline constexpr std::uint64_t kDefaultIdleTimeoutMs = 30000;
// kIdleTimeoutLimitMs: 2^62, the first value a QUIC variable-length integer cannot hold;
// "idleTimeoutMs" must stay below it.
inline constexpr std::uint64_t kIdleTimeoutLimitMs = std::uint64_t{1} << 62;

// ClientConfig: everything a dial's connection attempts need for TLS, built once per
// dial by build_client_config and immutable afterwards, so the attempts may share it
// (shared_ptr<const ClientConfig>) from any thread.
struct ClientConfig {
  // priority: the GnuTLS priority string: TLS 1.3 only, the request's suites in its
  // order, the groups x25519, secp256r1, secp384r1, nine signature schemes, no
  // middlebox-compatibility mode.
  std::string priority;
  // credentials: the trust anchors (none when `insecure`) and the client certificate and
  // key when the request gives them.
  CertificateCredentials credentials;
  // insecure: true skips every check of the server's certificate.
  bool insecure = false;
  // idle_timeout_ms: QUIC max_idle_timeout in milliseconds, below kIdleTimeoutLimitMs.
  std::uint64_t idle_timeout_ms = kDefaultIdleTimeoutMs;
};

// build_client_config: the configuration for the options "cipherSuites", "insecure",
// "clientCert" and "idleTimeoutMs" of `head`. The first failed check ends it, in this
// order (code, message):
//   bad-request "cipherSuites: <name> is not a TLS 1.3 suite this helper carries"
//   bad-request "cipherSuites: empty list"
//   internal    "TLS 1.3 config: <text>"
//   bad-request the client certificate failures of read_client_identity, in its order
//   internal    "QUIC TLS config: no initial cipher suite found"  (no TLS_AES_128_GCM_SHA256)
//   bad-request "idleTimeoutMs: value too large for varint encoding"  (2^62 or more)
Result<std::shared_ptr<const ClientConfig>, RequestError> build_client_config(const RequestHead& head);

}  // namespace quicdial
