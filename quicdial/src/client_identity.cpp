// client_identity.cpp: client certificate chain and key from PEM.
#include "client_identity.hpp"

#include <string>
#include <string_view>

#include "pem.hpp"

namespace quicdial {
namespace {

constexpr std::string_view kCertificateLabel = "CERTIFICATE";
constexpr std::string_view kPkcs1Label = "RSA PRIVATE KEY";
constexpr std::string_view kPkcs8Label = "PRIVATE KEY";
constexpr std::string_view kSec1Label = "EC PRIVATE KEY";

Err<RequestError> bad_request(std::string message) {
  return Err{RequestError{codes::bad_request, std::move(message)}};
}

Err<RequestError> identity_error(std::string text) { return bad_request("client certificate: " + text); }

// PemKey: the key section found in "keyPem".
struct PemKey {
  std::string label;
  std::string der;
};

Result<std::vector<std::string>> read_chain_pem(std::string_view text) {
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

Result<PemKey> read_key_pem(std::string_view text) {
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
  const int rv = pem.label == kPkcs8Label
                     ? gnutls_x509_privkey_import_pkcs8(key.get(), &der, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN)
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

}  // namespace

Result<ClientIdentity> read_client_identity(const ClientCert& cert) {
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

Status<> install_client_identity(gnutls_certificate_credentials_t credentials, const ClientIdentity& identity) {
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
