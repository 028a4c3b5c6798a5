#include "support/test_certificates.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <memory>
#include <stdexcept>
#include <type_traits>

namespace certwarden::test {
namespace {

struct KeyDeleter {
  void operator()(std::remove_pointer_t<gnutls_x509_privkey_t>* key) const { gnutls_x509_privkey_deinit(key); }
};
struct CrtDeleter {
  void operator()(std::remove_pointer_t<gnutls_x509_crt_t>* crt) const { gnutls_x509_crt_deinit(crt); }
};
struct DatumDeleter {
  void operator()(unsigned char* data) const { gnutls_free(data); }
};

void check(int result, const char* what) {
  if (result < 0) {
    throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(result));
  }
}

std::string exportAs(gnutls_x509_crt_t crt, gnutls_x509_crt_fmt_t format) {
  gnutls_datum_t out{};
  check(gnutls_x509_crt_export2(crt, format, &out), "export");
  std::unique_ptr<unsigned char, DatumDeleter> owned(out.data);
  return std::string(reinterpret_cast<const char*>(out.data), out.size);
}

}  // namespace

std::vector<std::string> TestCertificate::bodyLines() const {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < pem.size()) {
    std::size_t end = pem.find('\n', start);
    if (end == std::string::npos) {
      end = pem.size();
    }
    std::string line = pem.substr(start, end - start);
    if (!line.empty() && !line.starts_with("-----")) {
      lines.push_back(line);
    }
    start = end + 1;
  }
  return lines;
}

std::string TestCertificate::base64Body() const {
  std::string body;
  for (const std::string& line : bodyLines()) {
    body += line;
  }
  return body;
}

TestCertificate makeCertificate(const std::string& commonName, const std::string& organization) {
  gnutls_x509_privkey_t rawKey = nullptr;
  check(gnutls_x509_privkey_init(&rawKey), "key init");
  std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, KeyDeleter> key(rawKey);
  check(gnutls_x509_privkey_generate(rawKey, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "key generate");

  gnutls_x509_crt_t rawCrt = nullptr;
  check(gnutls_x509_crt_init(&rawCrt), "crt init");
  std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDeleter> crt(rawCrt);
  check(gnutls_x509_crt_set_version(rawCrt, 3), "version");
  const unsigned char serial[] = {0x01, 0x23, 0x45};
  check(gnutls_x509_crt_set_serial(rawCrt, serial, sizeof serial), "serial");
  const std::time_t now = std::time(nullptr);
  check(gnutls_x509_crt_set_activation_time(rawCrt, now - 3600), "activation");
  check(gnutls_x509_crt_set_expiration_time(rawCrt, now + 86400 * 365), "expiration");
  if (!commonName.empty()) {
    check(gnutls_x509_crt_set_dn_by_oid(rawCrt, GNUTLS_OID_X520_COMMON_NAME, 0, commonName.data(),
                                        static_cast<unsigned>(commonName.size())),
          "common name");
  }
  if (!organization.empty()) {
    check(gnutls_x509_crt_set_dn_by_oid(rawCrt, GNUTLS_OID_X520_ORGANIZATION_NAME, 0, organization.data(),
                                        static_cast<unsigned>(organization.size())),
          "organization");
  }
  check(gnutls_x509_crt_set_key(rawCrt, rawKey), "set key");
  check(gnutls_x509_crt_set_basic_constraints(rawCrt, 1, -1), "basic constraints");
  check(gnutls_x509_crt_sign2(rawCrt, rawCrt, rawKey, GNUTLS_DIG_SHA256, 0), "sign");

  TestCertificate certificate;
  certificate.pem = exportAs(rawCrt, GNUTLS_X509_FMT_PEM);
  const std::string der = exportAs(rawCrt, GNUTLS_X509_FMT_DER);
  certificate.der.assign(der.begin(), der.end());
  return certificate;
}

const TestCertificate& proxyCa() {
  static const TestCertificate certificate = makeCertificate("Tarvel Proxy CA");
  return certificate;
}

const TestCertificate& otherCertificate() {
  static const TestCertificate certificate = makeCertificate("Tarvel Proxy CB");
  return certificate;
}

}  // namespace certwarden::test
