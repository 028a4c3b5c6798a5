// Test certificates, made at test time with GnuTLS: self-signed CA certificates with a chosen
// subject.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace certwarden::test {

struct TestCertificate {
  std::string pem;  // "-----BEGIN CERTIFICATE-----" block with LF line ends
  std::vector<std::uint8_t> der;
  std::string base64Body() const;  // the PEM's body lines joined, without markers or line ends
  std::vector<std::string> bodyLines() const;
};

// makeCertificate: a self-signed CA certificate whose subject has `commonName` as its common
// name, or no common name but `organization` when `commonName` is empty.
TestCertificate makeCertificate(const std::string& commonName, const std::string& organization = "");

// proxyCa: a certificate with the proxy CA's subject summary, "Tarvel Proxy CA".
const TestCertificate& proxyCa();

// otherCertificate: a valid certificate of another subject ("Tarvel Proxy CB").
const TestCertificate& otherCertificate();

}  // namespace certwarden::test
