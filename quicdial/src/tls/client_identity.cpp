// client_identity.cpp: client certificate chain and key from PEM.
#include "client_identity.hpp"

#include <gnutls/abstract.h>

#include <memory>
#include <string>
#include <string_view>

#include "pem.hpp"

namespace quicdial {
namespace {

constexpr std::string_view kCertificateLabel = "CERTIFICATE";
constexpr std::string_view kPkcs1Label = "RSA PRIVATE KEY";
constexpr std::string_view kPkcs8Label = "PRIVATE KEY";
constexpr std::string_view kSec1Label = "EC PRIVATE KEY";

Err<RequestError> bad_request(std::string message) { return Err{RequestError{codes::bad_request, std::move(message)}}; }

Err<RequestError> identity_error(std::string text) { return bad_request("client certificate: " + text); }

// PemKey: the key section found in "keyPem".
struct PemKey {
  std::string label;
  std::string der;
};

Result<std::vector<std::string>, RequestError> read_chain_pem(std::string_view text) {
  std::vector<std::string> chain;
  PemReader reader(text);
  for (;;) {
    auto section = reader.next();
    if (!section) return bad_request("client certificate PEM: " + section.error());
    if (!section.value()) break;
    if (section.value()->label == kCertificateLabel) chain.push_back(std::move(section.value()->der));
  }
  if (chain.empty()) return bad_request("client certificate PEM holds no certificate");
  return chain;
}

Result<PemKey, RequestError> read_key_pem(std::string_view text) {
  PemReader reader(text);
  for (;;) {
    auto section = reader.next();
    if (!section) return bad_request("client key PEM: " + section.error());
    if (!section.value()) return bad_request("client key PEM holds no private key");
    auto& s = *section.value();
    if (s.label == kPkcs1Label || s.label == kPkcs8Label || s.label == kSec1Label) {
      return PemKey{std::move(s.label), std::move(s.der)};
    }
  }
}

// load_key: the key in the form its label names; a PKCS#1 section must hold an RSA key
// and a SEC1 section an EC key.
Result<X509Privkey, std::string> load_key(const PemKey& pem) {
  gnutls_x509_privkey_t raw = nullptr;
  if (int rv = gnutls_x509_privkey_init(&raw); rv < 0) return Err{gnutls_text(rv)};
  X509Privkey key(raw);
  const gnutls_datum_t der = datum_of(pem.der);
  const int rv = pem.label == kPkcs8Label ? gnutls_x509_privkey_import_pkcs8(key.get(), &der, GNUTLS_X509_FMT_DER,
                                                                             nullptr, GNUTLS_PKCS_PLAIN)
                                          : gnutls_x509_privkey_import(key.get(), &der, GNUTLS_X509_FMT_DER);
  if (rv < 0) return Err{"private key: " + gnutls_text(rv)};
  const int algorithm = gnutls_x509_privkey_get_pk_algorithm(key.get());
  if (pem.label == kPkcs1Label && algorithm != GNUTLS_PK_RSA) {
    return Err{std::string("private key: an RSA PRIVATE KEY section holds no RSA key")};
  }
  if (pem.label == kSec1Label && algorithm != GNUTLS_PK_ECDSA) {
    return Err{std::string("private key: an EC PRIVATE KEY section holds no EC key")};
  }
  return key;
}

Result<X509Crt, std::string> parse_certificate(const std::string& der) {
  gnutls_x509_crt_t raw = nullptr;
  if (int rv = gnutls_x509_crt_init(&raw); rv < 0) return Err{gnutls_text(rv)};
  X509Crt crt(raw);
  const gnutls_datum_t datum = datum_of(der);
  if (int rv = gnutls_x509_crt_import(crt.get(), &datum, GNUTLS_X509_FMT_DER); rv < 0) return Err{gnutls_text(rv)};
  return crt;
}

// spki_der: the DER SubjectPublicKeyInfo of `key`.
Result<std::string, std::string> spki_der(gnutls_pubkey_t key) {
  gnutls_datum_t out{};
  if (int rv = gnutls_pubkey_export2(key, GNUTLS_X509_FMT_DER, &out); rv < 0) return Err{gnutls_text(rv)};
  std::unique_ptr<unsigned char, GnutlsFree> owned(out.data);
  return std::string(reinterpret_cast<const char*>(out.data), out.size);
}

Result<Pubkey, std::string> new_pubkey() {
  gnutls_pubkey_t raw = nullptr;
  if (int rv = gnutls_pubkey_init(&raw); rv < 0) return Err{gnutls_text(rv)};
  return Pubkey(raw);
}

// keys_match: whether the key's public half is the certificate's subject public key,
// compared as DER SubjectPublicKeyInfo.
Result<bool, std::string> keys_match(gnutls_x509_privkey_t key, gnutls_x509_crt_t crt) {
  gnutls_privkey_t raw_priv = nullptr;
  if (int rv = gnutls_privkey_init(&raw_priv); rv < 0) return Err{gnutls_text(rv)};
  std::unique_ptr<gnutls_privkey_st, decltype(&gnutls_privkey_deinit)> priv(raw_priv, &gnutls_privkey_deinit);
  // Without GNUTLS_PRIVKEY_IMPORT_AUTO_RELEASE the abstract key only borrows `key`.
  if (int rv = gnutls_privkey_import_x509(priv.get(), key, 0); rv < 0) return Err{"private key: " + gnutls_text(rv)};

  auto from_key = new_pubkey();
  if (!from_key) return Err{from_key.error()};
  if (int rv = gnutls_pubkey_import_privkey(from_key->get(), priv.get(), 0, 0); rv < 0) {
    return Err{"private key: " + gnutls_text(rv)};
  }
  auto from_crt = new_pubkey();
  if (!from_crt) return Err{from_crt.error()};
  if (int rv = gnutls_pubkey_import_x509(from_crt->get(), crt, 0); rv < 0) {
    return Err{"end-entity certificate: " + gnutls_text(rv)};
  }
  auto a = spki_der(from_key->get());
  if (!a) return Err{"private key: " + a.error()};
  auto b = spki_der(from_crt->get());
  if (!b) return Err{"end-entity certificate: " + b.error()};
  return *a == *b;
}

// Tls13Scheme: a signature scheme of TLS 1.3 handshake messages and the key it signs
// with (RFC 8446 4.2.3): ECDSA schemes are bound to one curve, the rsa_pss_rsae schemes
// take rsaEncryption keys and the rsa_pss_pss schemes RSASSA-PSS keys; PKCS#1 v1.5 and
// DSA sign no TLS 1.3 handshake.
struct Tls13Scheme {
  gnutls_sign_algorithm_t sign;
  gnutls_pk_algorithm_t key;
  gnutls_ecc_curve_t curve;  // GNUTLS_ECC_CURVE_INVALID: any
};

constexpr Tls13Scheme kTls13Schemes[] = {
    {GNUTLS_SIGN_ECDSA_SECP256R1_SHA256, GNUTLS_PK_ECDSA, GNUTLS_ECC_CURVE_SECP256R1},
    {GNUTLS_SIGN_ECDSA_SECP384R1_SHA384, GNUTLS_PK_ECDSA, GNUTLS_ECC_CURVE_SECP384R1},
    {GNUTLS_SIGN_ECDSA_SECP521R1_SHA512, GNUTLS_PK_ECDSA, GNUTLS_ECC_CURVE_SECP521R1},
    {GNUTLS_SIGN_EDDSA_ED25519, GNUTLS_PK_EDDSA_ED25519, GNUTLS_ECC_CURVE_INVALID},
    {GNUTLS_SIGN_EDDSA_ED448, GNUTLS_PK_EDDSA_ED448, GNUTLS_ECC_CURVE_INVALID},
    {GNUTLS_SIGN_RSA_PSS_RSAE_SHA256, GNUTLS_PK_RSA, GNUTLS_ECC_CURVE_INVALID},
    {GNUTLS_SIGN_RSA_PSS_RSAE_SHA384, GNUTLS_PK_RSA, GNUTLS_ECC_CURVE_INVALID},
    {GNUTLS_SIGN_RSA_PSS_RSAE_SHA512, GNUTLS_PK_RSA, GNUTLS_ECC_CURVE_INVALID},
    {GNUTLS_SIGN_RSA_PSS_SHA256, GNUTLS_PK_RSA_PSS, GNUTLS_ECC_CURVE_INVALID},
    {GNUTLS_SIGN_RSA_PSS_SHA384, GNUTLS_PK_RSA_PSS, GNUTLS_ECC_CURVE_INVALID},
    {GNUTLS_SIGN_RSA_PSS_SHA512, GNUTLS_PK_RSA_PSS, GNUTLS_ECC_CURVE_INVALID},
};

// ecc_curve: the curve of an ECDSA key, GNUTLS_ECC_CURVE_INVALID for any other key.
gnutls_ecc_curve_t ecc_curve(gnutls_x509_privkey_t key) {
  if (gnutls_x509_privkey_get_pk_algorithm(key) != GNUTLS_PK_ECDSA) return GNUTLS_ECC_CURVE_INVALID;
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  gnutls_datum_t x{}, y{}, k{};
  if (gnutls_x509_privkey_export_ecc_raw(key, &curve, &x, &y, &k) < 0) return GNUTLS_ECC_CURVE_INVALID;
  gnutls_free(x.data);
  gnutls_free(y.data);
  gnutls_memset(k.data, 0, k.size);
  gnutls_free(k.data);
  return curve;
}

// key_kind: the key's algorithm as the refusal names it, with its curve or size.
std::string key_kind(gnutls_x509_privkey_t key) {
  unsigned bits = 0;
  const int algorithm = gnutls_x509_privkey_get_pk_algorithm2(key, &bits);
  const char* name = gnutls_pk_get_name(static_cast<gnutls_pk_algorithm_t>(algorithm));
  std::string kind = name ? name : "unknown (" + std::to_string(algorithm) + ")";
  if (algorithm == GNUTLS_PK_ECDSA) {
    const char* curve = gnutls_ecc_curve_get_name(ecc_curve(key));
    kind = std::string("ECDSA ") + (curve ? curve : "on an unknown curve");  // GnuTLS names it "EC/ECDSA"
  } else if (algorithm == GNUTLS_PK_RSA || algorithm == GNUTLS_PK_RSA_PSS || algorithm == GNUTLS_PK_DSA) {
    kind += " of " + std::to_string(bits) + " bits";
  }
  return kind;
}

// signs_with: whether GnuTLS makes a signature of `scheme` with `key` as a TLS 1.3
// handshake does (RSA-PSS with a salt of the hash's length), which also tells whether an
// RSA key is large enough for that hash.
bool signs_with(gnutls_privkey_t key, gnutls_sign_algorithm_t scheme) {
  static constexpr unsigned char kProbe[] = "TLS 1.3, client CertificateVerify";
  const gnutls_datum_t data{const_cast<unsigned char*>(kProbe), sizeof kProbe - 1};
  const unsigned flags = gnutls_sign_get_pk_algorithm(scheme) == GNUTLS_PK_RSA_PSS
                             ? static_cast<unsigned>(GNUTLS_PRIVKEY_FLAG_RSA_PSS_FIXED_SALT_LENGTH)
                             : 0u;
  gnutls_datum_t signature{};
  if (gnutls_privkey_sign_data2(key, scheme, flags, &data, &signature) < 0) return false;
  gnutls_free(signature.data);
  return true;
}

}  // namespace

Status<RequestError> check_tls13_signing(const ClientIdentity& identity, const std::string& priority) {
  gnutls_priority_t parsed = nullptr;
  if (int rv = gnutls_priority_init(&parsed, priority.c_str(), nullptr); rv < 0) {
    return identity_error("signature schemes: " + gnutls_text(rv));
  }
  std::unique_ptr<gnutls_priority_st, decltype(&gnutls_priority_deinit)> owned_priority(parsed,
                                                                                        &gnutls_priority_deinit);
  const unsigned* offered = nullptr;
  const int offered_count = gnutls_priority_sign_list(parsed, &offered);

  gnutls_privkey_t raw_key = nullptr;
  if (int rv = gnutls_privkey_init(&raw_key); rv < 0) return identity_error("private key: " + gnutls_text(rv));
  std::unique_ptr<gnutls_privkey_st, decltype(&gnutls_privkey_deinit)> key(raw_key, &gnutls_privkey_deinit);
  // Without GNUTLS_PRIVKEY_IMPORT_AUTO_RELEASE the abstract key only borrows the key.
  if (int rv = gnutls_privkey_import_x509(key.get(), identity.key.get(), 0); rv < 0) {
    return identity_error("private key: " + gnutls_text(rv));
  }
  const auto algorithm = static_cast<gnutls_pk_algorithm_t>(gnutls_x509_privkey_get_pk_algorithm(identity.key.get()));
  const gnutls_ecc_curve_t curve = ecc_curve(identity.key.get());
  for (int i = 0; i < offered_count; ++i) {
    for (const Tls13Scheme& scheme : kTls13Schemes) {
      if (static_cast<unsigned>(scheme.sign) != offered[i] || scheme.key != algorithm) continue;
      if (scheme.curve != GNUTLS_ECC_CURVE_INVALID && scheme.curve != curve) continue;
      if (signs_with(key.get(), scheme.sign)) return Unit{};
    }
  }
  return identity_error("private key of kind " + key_kind(identity.key.get()) +
                        " cannot sign TLS 1.3 handshakes with the offered signature schemes");
}

Result<ClientIdentity, RequestError> read_client_identity(const ClientCert& cert) {
  // The chain is read completely first: a faulty certificate text is the one reported
  // even when the key text is faulty too.
  auto chain_der = read_chain_pem(cert.cert_pem);
  if (!chain_der) return Err{std::move(chain_der).error()};
  auto key_pem = read_key_pem(cert.key_pem);
  if (!key_pem) return Err{std::move(key_pem).error()};

  auto key = load_key(*key_pem);
  if (!key) return identity_error(key.error());

  ClientIdentity identity;
  identity.key = std::move(key).value();
  const auto& ders = chain_der.value();
  for (std::size_t i = 0; i < ders.size(); ++i) {
    auto crt = parse_certificate(ders[i]);
    if (!crt) {
      return identity_error(i == 0 ? "end-entity certificate: " + crt.error()
                                   : "certificate " + std::to_string(i + 1) + " of the chain: " + crt.error());
    }
    if (i == 0) {
      auto match = keys_match(identity.key.get(), crt->get());
      if (!match) return identity_error(match.error());
      if (!*match) return identity_error("private key does not match the end-entity certificate");
    }
    identity.chain.push_back(std::move(crt).value());
  }
  return identity;
}

Status<RequestError> install_client_identity(gnutls_certificate_credentials_t credentials,
                                             const ClientIdentity& identity) {
  // Through gnutls_pcert_st rather than gnutls_certificate_set_x509_key: the latter sorts
  // the chain and drops certificates that do not certify their predecessor, while the
  // chain goes out exactly as the PEM text lists it.
  std::vector<gnutls_pcert_st> pcerts(identity.chain.size());
  std::size_t imported = 0;
  const auto release_pcerts = [&] {
    for (std::size_t i = 0; i < imported; ++i) gnutls_pcert_deinit(&pcerts[i]);
  };
  for (; imported < identity.chain.size(); ++imported) {
    if (int rv = gnutls_pcert_import_x509(&pcerts[imported], identity.chain[imported].get(), 0); rv < 0) {
      release_pcerts();
      return identity_error(gnutls_text(rv));
    }
  }
  gnutls_privkey_t key = nullptr;
  int rv = gnutls_privkey_init(&key);
  if (rv >= 0) rv = gnutls_privkey_import_x509(key, identity.key.get(), GNUTLS_PRIVKEY_IMPORT_COPY);
  if (rv < 0) {
    if (key) gnutls_privkey_deinit(key);
    release_pcerts();
    return identity_error("private key: " + gnutls_text(rv));
  }
  // On success the credentials own the certificates' contents and the key. A failure
  // here leaves their ownership unclear in GnuTLS's contract, so they are not freed then;
  // with a chain and key checked above it does not occur.
  rv = gnutls_certificate_set_key(credentials, nullptr, 0, pcerts.data(), static_cast<int>(pcerts.size()), key);
  if (rv < 0) return identity_error(gnutls_text(rv));
  return Unit{};
}

}  // namespace quicdial
