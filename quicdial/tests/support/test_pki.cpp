// test_pki.cpp: test certificates through the GnuTLS API.
#include "test_pki.hpp"

#include <arpa/inet.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <stdexcept>

namespace quicdial::test {
namespace {

void check(int rv, const char* what) {
  if (rv < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rv));
}

std::string take(gnutls_datum_t& d) {
  std::unique_ptr<unsigned char, GnutlsFree> owned(d.data);
  return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

// KeyParams: what gnutls_x509_privkey_generate takes for a kind: algorithm and size
// (bits, or the curve for ECDSA; 0 for EdDSA).
struct KeyParams {
  gnutls_pk_algorithm_t algorithm;
  unsigned bits;
};

KeyParams params_of(KeyKind kind) {
  switch (kind) {
    case KeyKind::ecdsa_p256:
      return {GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1)};
    case KeyKind::ecdsa_p384:
      return {GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP384R1)};
    case KeyKind::ecdsa_p521:
      return {GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP521R1)};
    case KeyKind::rsa_2048:
      return {GNUTLS_PK_RSA, 2048};
    case KeyKind::rsa_512:
      return {GNUTLS_PK_RSA, 512};
    case KeyKind::rsa_pss_2048:
      return {GNUTLS_PK_RSA_PSS, 2048};
    case KeyKind::dsa_2048:
      return {GNUTLS_PK_DSA, 2048};
    case KeyKind::ed25519:
      return {GNUTLS_PK_EDDSA_ED25519, 0};
    case KeyKind::ed448:
      return {GNUTLS_PK_EDDSA_ED448, 0};
  }
  throw std::runtime_error("unknown key kind");
}

X509Privkey generate_key(KeyKind kind) {
  gnutls_x509_privkey_t raw = nullptr;
  check(gnutls_x509_privkey_init(&raw), "privkey_init");
  X509Privkey key(raw);
  const KeyParams params = params_of(kind);
  check(gnutls_x509_privkey_generate(raw, params.algorithm, params.bits, 0), "generate key");
  return key;
}

// import_key: a private key from PEM text (a key too slow to generate per test).
X509Privkey import_key(const std::string& pem) {
  gnutls_x509_privkey_t raw = nullptr;
  check(gnutls_x509_privkey_init(&raw), "privkey_init");
  X509Privkey key(raw);
  const gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                         static_cast<unsigned>(pem.size())};
  check(gnutls_x509_privkey_import(raw, &d, GNUTLS_X509_FMT_PEM), "import key");
  return key;
}

}  // namespace

Issued issue(const CertSpec& spec, const Issued* issuer) {
  Issued out;
  out.key = spec.key_pem.empty() ? generate_key(spec.key_kind) : import_key(spec.key_pem);

  gnutls_x509_crt_t raw = nullptr;
  check(gnutls_x509_crt_init(&raw), "crt_init");
  out.crt.reset(raw);
  check(gnutls_x509_crt_set_version(raw, 3), "set_version");
  static std::atomic<unsigned> serial_counter{1};
  const unsigned char serial[] = {0x01, static_cast<unsigned char>(serial_counter++ & 0x7f)};
  check(gnutls_x509_crt_set_serial(raw, serial, sizeof serial), "set_serial");
  const std::time_t now = std::time(nullptr);
  check(gnutls_x509_crt_set_activation_time(raw, now - 3600), "activation");
  check(gnutls_x509_crt_set_expiration_time(raw, now + 86400), "expiration");
  check(gnutls_x509_crt_set_dn_by_oid(raw, GNUTLS_OID_X520_COMMON_NAME, 0, spec.common_name.data(),
                                      static_cast<unsigned>(spec.common_name.size())),
        "set CN");
  for (const auto& name : spec.dns_names) {
    check(gnutls_x509_crt_set_subject_alt_name(raw, GNUTLS_SAN_DNSNAME, name.data(), static_cast<unsigned>(name.size()),
                                               GNUTLS_FSAN_APPEND),
          "DNS SAN");
  }
  for (const auto& ip : spec.ip_addresses) {
    unsigned char bytes[16];
    unsigned size = 4;
    if (inet_pton(AF_INET, ip.c_str(), bytes) != 1) {
      if (inet_pton(AF_INET6, ip.c_str(), bytes) != 1) throw std::runtime_error("bad IP " + ip);
      size = 16;
    }
    check(gnutls_x509_crt_set_subject_alt_name(raw, GNUTLS_SAN_IPADDRESS, bytes, size, GNUTLS_FSAN_APPEND), "IP SAN");
  }
  check(gnutls_x509_crt_set_basic_constraints(raw, spec.ca ? 1 : 0, -1), "basic constraints");
  if (spec.ca) {
    check(gnutls_x509_crt_set_key_usage(raw, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "key usage");
  } else {
    check(gnutls_x509_crt_set_key_usage(raw, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_ENCIPHERMENT), "key usage");
    check(gnutls_x509_crt_set_key_purpose_oid(raw, GNUTLS_KP_TLS_WWW_SERVER, 0), "server purpose");
    check(gnutls_x509_crt_set_key_purpose_oid(raw, GNUTLS_KP_TLS_WWW_CLIENT, 0), "client purpose");
  }
  check(gnutls_x509_crt_set_key(raw, out.key.get()), "set_key");
  // The subject key identifier lets GnuTLS find the issuer by key identifier as well.
  unsigned char key_id[64];
  size_t key_id_size = sizeof key_id;
  check(gnutls_x509_crt_get_key_id(raw, 0, key_id, &key_id_size), "key id");
  check(gnutls_x509_crt_set_subject_key_id(raw, key_id, key_id_size), "subject key id");

  // EdDSA signs with its own hash; GnuTLS expects it named: SHA-512 for Ed25519, SHAKE256
  // for Ed448.
  const auto digest_for = [](gnutls_x509_privkey_t key) {
    switch (gnutls_x509_privkey_get_pk_algorithm(key)) {
      case GNUTLS_PK_EDDSA_ED25519:
        return GNUTLS_DIG_SHA512;
      case GNUTLS_PK_EDDSA_ED448:
        return GNUTLS_DIG_SHAKE_256;
      default:
        return GNUTLS_DIG_SHA256;
    }
  };
  if (issuer) {
    check(gnutls_x509_crt_sign2(raw, issuer->crt.get(), issuer->key.get(), digest_for(issuer->key.get()), 0), "sign");
  } else {
    check(gnutls_x509_crt_sign2(raw, raw, out.key.get(), digest_for(out.key.get()), 0), "self-sign");
  }

  gnutls_datum_t d{};
  check(gnutls_x509_crt_export2(raw, GNUTLS_X509_FMT_PEM, &d), "export cert PEM");
  out.cert_pem = take(d);
  check(gnutls_x509_crt_export2(raw, GNUTLS_X509_FMT_DER, &d), "export cert DER");
  out.cert_der = take(d);
  check(gnutls_x509_privkey_export2(out.key.get(), GNUTLS_X509_FMT_PEM, &d), "export key");
  out.key_pem = take(d);
  check(gnutls_x509_privkey_export2_pkcs8(out.key.get(), GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &d),
        "export PKCS#8");
  out.key_pem_pkcs8 = take(d);
  return out;
}

}  // namespace quicdial::test
