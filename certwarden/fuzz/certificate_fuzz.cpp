// Fuzz target: parseCertificate and parseProxyCaCertificate on arbitrary text. Besides memory
// safety it checks that:
//   - a parsed certificate, written out again as a plain PEM block, parses to the same DER;
//   - line ends do not matter: the text with every LF turned into CR LF parses the same;
//   - a proxy CA certificate is a parsed certificate with the same DER.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "certificate.hpp"

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

std::string encodeBase64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (left > 1) {
      v |= std::uint32_t{bytes[i + 1]} << 8;
    }
    if (left > 2) {
      v |= bytes[i + 2];
    }
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out += left > 2 ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> derOf(const std::optional<certwarden::Certificate>& certificate) {
  if (!certificate) {
    return std::nullopt;
  }
  check(certificate->handle != nullptr && !certificate->der.empty());
  return certificate->der;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view pem(reinterpret_cast<const char*>(data), size);
  const std::optional<std::vector<std::uint8_t>> der = derOf(certwarden::parseCertificate(pem));

  std::string crlf;
  for (const char c : pem) {
    if (c == '\n') {
      crlf += '\r';
    }
    crlf += c;
  }
  check(derOf(certwarden::parseCertificate(crlf)) == der);

  const std::optional<std::vector<std::uint8_t>> proxyDer = derOf(certwarden::parseProxyCaCertificate(pem));
  check(!proxyDer || proxyDer == der);

  if (der) {
    const std::string body = encodeBase64(*der);
    std::string again = "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t i = 0; i < body.size(); i += 64) {
      again += body.substr(i, 64) + "\n";
    }
    again += "-----END CERTIFICATE-----\n";
    check(derOf(certwarden::parseCertificate(again)) == der);
  }
  return 0;
}
