// test_pki.hpp: keys and X.509 certificates made with GnuTLS for the TLS tests: CAs,
// servers and clients, self-signed or issued, exported as PEM in every key form quicdial
// reads.
#pragma once

#include <string>
#include <vector>

#include "gnutls_handles.hpp"

namespace quicdial::test {

enum class KeyKind { ecdsa_p256, rsa_2048, ed25519, ecdsa_p384, ecdsa_p521, ed448, rsa_pss_2048, rsa_512, dsa_2048 };

// CertSpec: what a test certificate says about itself.
struct CertSpec {
  std::string common_name = "test";
  std::vector<std::string> dns_names;     // subjectAltName dNSName entries
  std::vector<std::string> ip_addresses;  // subjectAltName iPAddress entries, as text
  bool ca = false;                        // basicConstraints CA and keyCertSign
  KeyKind key_kind = KeyKind::ecdsa_p256;
  std::string key_pem;  // when set, this key (PEM) is certified instead of a new one of key_kind
};

// spec: a CertSpec with only a common name and a key kind.
inline CertSpec spec(std::string common_name, KeyKind kind = KeyKind::ecdsa_p256) {
  CertSpec s;
  s.common_name = std::move(common_name);
  s.key_kind = kind;
  return s;
}

// Issued: a certificate with its private key.
struct Issued {
  X509Crt crt;
  X509Privkey key;
  std::string cert_pem;
  std::string cert_der;
  std::string key_pem;        // GnuTLS's PEM: RSA PRIVATE KEY, EC PRIVATE KEY, or its own label for others
  std::string key_pem_pkcs8;  // PRIVATE KEY
};

// issue: a certificate valid from an hour ago for a day, signed by `issuer` or, when it
// is null, by its own key. Throws std::runtime_error when GnuTLS refuses a step.
Issued issue(const CertSpec& spec, const Issued* issuer = nullptr);

}  // namespace quicdial::test
