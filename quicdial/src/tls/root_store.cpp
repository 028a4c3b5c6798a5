// root_store.cpp: the compiled-in anchors.
//
// Cost of filling GnuTLS credentials with the 148 anchors of Debian's set, measured on
// the development machine (8 cores, GnuTLS 3.7.9, optimised build), per fill:
//   gnutls_certificate_set_x509_trust_mem with the whole PEM text   ~7.9 ms
//   the same, once per anchor with its DER                           ~7.6 ms
//   DER -> gnutls_x509_crt_import -> one trust list (add_mozilla_roots)  ~4.1 ms
// Parsing the certificates dominates (~3 ms) and GnuTLS cannot copy a parsed
// certificate, so a fill per dial costs milliseconds whatever form the anchors take.
// Dials without a client certificate therefore share `shared_root_credentials()`, filled
// once, and build_client_config then takes ~0.03 ms; only a dial that presents a client
// certificate needs credentials of its own and pays for the fill.
#include "root_store.hpp"

#include <gnutls/x509.h>

#include <cstddef>

#include "gnutls_handles.hpp"
#include "pem.hpp"

namespace quicdial {
namespace mozilla_roots {
// Generated at build time by cmake/embed_roots.cmake.
extern const unsigned char kPem[];
extern const std::size_t kPemSize;
}  // namespace mozilla_roots

namespace {

std::vector<std::string> decode_embedded_roots() {
  std::vector<std::string> ders;
  const std::string_view text(reinterpret_cast<const char*>(mozilla_roots::kPem), mozilla_roots::kPemSize);
  PemReader reader(text);
  for (;;) {
    auto section = reader.next();
    // The text was checked when it was embedded; a fault here would end the list early,
    // which the root-set test catches by its anchor count.
    if (!section || !section.value()) break;
    if (section.value()->label == "CERTIFICATE") ders.push_back(std::move(section.value()->der));
  }
  return ders;
}

}  // namespace

CertificateCredentials make_certificate_credentials() {
  gnutls_certificate_credentials_t raw = nullptr;
  if (gnutls_certificate_allocate_credentials(&raw) != GNUTLS_E_SUCCESS) return nullptr;
  return CertificateCredentials(raw,
                                [](gnutls_certificate_credentials_t c) { gnutls_certificate_free_credentials(c); });
}

const std::vector<std::string>& mozilla_root_ders() {
  // Never freed: request tasks on worker threads may still read it while the process
  // exits.
  static const auto* ders = new std::vector<std::string>(decode_embedded_roots());
  return *ders;
}

int add_mozilla_roots(gnutls_certificate_credentials_t credentials) {
  const auto& ders = mozilla_root_ders();
  gnutls_x509_trust_list_t raw_list = nullptr;
  if (int rv = gnutls_x509_trust_list_init(&raw_list, 0); rv < 0) return rv;
  TrustList list(raw_list);

  int added = 0;
  for (const auto& der : ders) {
    gnutls_x509_crt_t raw_crt = nullptr;
    if (int rv = gnutls_x509_crt_init(&raw_crt); rv < 0) return rv;
    X509Crt crt(raw_crt);
    const gnutls_datum_t datum = datum_of(der);
    // An anchor GnuTLS cannot parse is left out rather than failing every dial.
    if (gnutls_x509_crt_import(crt.get(), &datum, GNUTLS_X509_FMT_DER) < 0) continue;
    // The list takes the certificate over when it accepts it.
    gnutls_x509_crt_t one = crt.get();
    if (gnutls_x509_trust_list_add_cas(list.get(), &one, 1, 0) == 1) {
      crt.release();
      ++added;
    }
  }
  gnutls_certificate_set_trust_list(credentials, list.release(), 0);
  return added;
}

CertificateCredentials shared_root_credentials() {
  // Never freed, for the same reason as the DER list.
  static const auto* shared = new CertificateCredentials([] {
    auto credentials = make_certificate_credentials();
    if (credentials && add_mozilla_roots(credentials.get()) < 0) credentials.reset();
    return credentials;
  }());
  return *shared;
}

}  // namespace quicdial
