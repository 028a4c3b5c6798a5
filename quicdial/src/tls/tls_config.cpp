// tls_config.cpp: build_client_config.
#include "tls_config.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "client_identity.hpp"
#include "gnutls_handles.hpp"

namespace quicdial {
namespace {

// CipherSuite: a TLS 1.3 suite a request may name, with its GnuTLS priority keyword.
struct CipherSuite {
  std::string_view name;
  std::string_view priority;
};

constexpr CipherSuite kAes128Gcm{"TLS_AES_128_GCM_SHA256", "+AES-128-GCM"};
constexpr CipherSuite kAes256Gcm{"TLS_AES_256_GCM_SHA384", "+AES-256-GCM"};
constexpr CipherSuite kChaCha20{"TLS_CHACHA20_POLY1305_SHA256", "+CHACHA20-POLY1305"};
constexpr std::array<CipherSuite, 3> kSuites{kAes128Gcm, kAes256Gcm, kChaCha20};
constexpr std::array<CipherSuite, 3> kDefaultSuites{kAes256Gcm, kAes128Gcm, kChaCha20};

// kPriorityTail: what follows the suites: the AEAD MAC, the three groups, the nine
// signature schemes, in the order the ClientHello offers them, and no middlebox
// compatibility mode (QUIC has no ChangeCipherSpec).
constexpr std::string_view kPriorityTail =
    ":+AEAD"
    ":+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1"
    ":+SIGN-ECDSA-SECP384R1-SHA384:+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-EDDSA-ED25519"
    ":+SIGN-RSA-PSS-RSAE-SHA512:+SIGN-RSA-PSS-RSAE-SHA384:+SIGN-RSA-PSS-RSAE-SHA256"
    ":+SIGN-RSA-SHA512:+SIGN-RSA-SHA384:+SIGN-RSA-SHA256"
    ":+CTYPE-X509:+COMP-NULL:%DISABLE_TLS13_COMPAT_MODE";

Err<RequestError> fail(const char* code, std::string message) { return Err{RequestError{code, std::move(message)}}; }

// suite_list: the suites the head names, in its order and with repeats, or the default
// list. A name must match exactly; the first unknown one is reported.
Result<std::vector<CipherSuite>, RequestError> suite_list(const RequestHead& head) {
  if (!head.cipher_suites) return std::vector<CipherSuite>(kDefaultSuites.begin(), kDefaultSuites.end());
  std::vector<CipherSuite> suites;
  for (const auto& name : *head.cipher_suites) {
    const auto* found =
        std::find_if(kSuites.begin(), kSuites.end(), [&](const CipherSuite& s) { return s.name == name; });
    if (found == kSuites.end()) {
      return fail(codes::bad_request, "cipherSuites: " + name + " is not a TLS 1.3 suite this helper carries");
    }
    suites.push_back(*found);
  }
  if (suites.empty()) return fail(codes::bad_request, "cipherSuites: empty list");
  return suites;
}

// priority_string: the GnuTLS priority for `suites`. A suite named twice is written
// twice; GnuTLS offers it once, at its first place (a ClientHello cannot list a suite
// twice through a priority string).
std::string priority_string(const std::vector<CipherSuite>& suites) {
  std::string priority = "NONE:+VERS-TLS1.3";
  for (const auto& suite : suites) {
    priority += ':';
    priority += suite.priority;
  }
  priority += kPriorityTail;
  return priority;
}

// check_priority: whether GnuTLS accepts `priority`; the text names the refused part.
Status<std::string> check_priority(const std::string& priority) {
  gnutls_priority_t parsed = nullptr;
  const char* where = nullptr;
  const int rv = gnutls_priority_init(&parsed, priority.c_str(), &where);
  if (rv < 0) {
    std::string text = gnutls_text(rv);
    if (where != nullptr) text += " at \"" + std::string(where) + "\"";
    return Err{std::move(text)};
  }
  gnutls_priority_deinit(parsed);
  return Unit{};
}

// credentials_for: the trust anchors unless insecure, plus the client identity when
// there is one. Without a client certificate a secure dial uses the shared anchor set
// (see root_store.cpp for why).
Result<CertificateCredentials, RequestError> credentials_for(bool insecure, const ClientIdentity* identity) {
  const auto out_of_memory = [] {
    return fail(codes::internal, "TLS 1.3 config: " + gnutls_text(GNUTLS_E_MEMORY_ERROR));
  };
  if (!identity && !insecure) {
    auto shared = shared_root_credentials();
    if (!shared) return out_of_memory();
    return shared;
  }
  auto credentials = make_certificate_credentials();
  if (!credentials) return out_of_memory();
  if (!insecure) {
    if (int rv = add_mozilla_roots(credentials.get()); rv < 0) {
      return fail(codes::internal, "TLS 1.3 config: trust anchors: " + gnutls_text(rv));
    }
  }
  if (identity) {
    if (auto installed = install_client_identity(credentials.get(), *identity); !installed) {
      return Err{std::move(installed).error()};
    }
  }
  return credentials;
}

}  // namespace

Result<std::shared_ptr<const ClientConfig>, RequestError> build_client_config(const RequestHead& head) {
  auto suites = suite_list(head);
  if (!suites) return Err{std::move(suites).error()};

  auto config = std::make_shared<ClientConfig>();
  config->priority = priority_string(*suites);
  if (auto accepted = check_priority(config->priority); !accepted) {
    return fail(codes::internal, "TLS 1.3 config: " + accepted.error());
  }
  config->insecure = head.insecure;

  std::optional<ClientIdentity> identity;
  if (head.client_cert) {
    auto read = read_client_identity(*head.client_cert);
    if (!read) return Err{std::move(read).error()};
    if (auto usable = check_tls13_signing(*read, config->priority); !usable) return Err{std::move(usable).error()};
    identity = std::move(read).value();
  }
  auto credentials = credentials_for(config->insecure, identity ? &*identity : nullptr);
  if (!credentials) return Err{std::move(credentials).error()};
  config->credentials = std::move(credentials).value();

  // QUIC version 1 protects its Initial packets with TLS_AES_128_GCM_SHA256, so the
  // handshake cannot start without it.
  const bool has_initial_suite =
      std::any_of(suites->begin(), suites->end(), [](const CipherSuite& s) { return s.name == kAes128Gcm.name; });
  if (!has_initial_suite) return fail(codes::internal, "QUIC TLS config: no initial cipher suite found");

  config->idle_timeout_ms = head.idle_timeout_ms.value_or(kDefaultIdleTimeoutMs);
  if (config->idle_timeout_ms >= kIdleTimeoutLimitMs) {
    return fail(codes::bad_request, "idleTimeoutMs: value too large for varint encoding");
  }
  return std::shared_ptr<const ClientConfig>(std::move(config));
}

}  // namespace quicdial
