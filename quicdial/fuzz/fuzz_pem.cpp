// fuzz_pem: the PEM reader and strict Base64 on arbitrary text, and read_client_identity
// on a certificate and key text taken from the input. Besides memory safety it checks:
//   - decode_base64 accepts only canonical Base64: what it decodes encodes back to the
//     very text it was given;
//   - every section PemReader returns, written out again as PEM, reads back to the same
//     label and bytes; every error is one of the documented texts;
//   - read_client_identity fails with the documented message, in the documented order.
//
// Input layout: the text up to the first NUL byte is "certPem", the text after it
// "keyPem"; without a NUL both are the whole input (one file holding chain and key).
// The PEM reader and decode_base64 read the whole input.
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client_identity.hpp"
#include "pem.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (const auto prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

std::string encode_base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    std::uint32_t v = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (left == 2) v |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += left == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string write_pem(const quicdial::PemSection& section) {
  const std::string body = encode_base64(section.der);
  std::string out = "-----BEGIN " + section.label + "-----\n";
  for (std::size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
  out += "-----END " + section.label + "-----\n";
  return out;
}

// PemScan: what reading a whole text with PemReader gave.
struct PemScan {
  std::vector<quicdial::PemSection> sections;
  std::optional<std::string> error;
};

PemScan scan(std::string_view text) {
  PemScan out;
  quicdial::PemReader reader(text);
  for (;;) {
    auto next = reader.next();
    if (!next) {
      out.error = next.error();
      check(starts_with_any(*out.error, {"no end line for section \"", "malformed begin line \"", "end line \"",
                                         "invalid Base64 in section \""}));
      return out;
    }
    if (!next.value()) return out;
    auto& section = *next.value();
    check(!section.label.empty());
    const std::string again = write_pem(section);
    quicdial::PemReader reread(again);
    auto first = reread.next();
    check(first.ok() && first.value() && first.value()->label == section.label && first.value()->der == section.der);
    auto second = reread.next();
    check(second.ok() && !second.value());
    out.sections.push_back(std::move(section));
  }
}

bool has_label(const PemScan& scan, std::initializer_list<std::string_view> labels) {
  for (const auto& section : scan.sections) {
    for (const auto label : labels) {
      if (section.label == label) return true;
    }
  }
  return false;
}

// key_scan: the key text read as read_client_identity reads it: up to the first
// private-key section, so that faults after it do not count.
PemScan key_scan(std::string_view text) {
  PemScan out;
  quicdial::PemReader reader(text);
  for (;;) {
    auto next = reader.next();
    if (!next) {
      out.error = next.error();
      return out;
    }
    if (!next.value()) return out;
    out.sections.push_back(std::move(*next.value()));
    if (has_label(out, {"RSA PRIVATE KEY", "PRIVATE KEY", "EC PRIVATE KEY"})) return out;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto decoded = quicdial::decode_base64(text)) {
    check(encode_base64(*decoded) == text);
  } else {
    check(decoded.error().find("offset") != std::string::npos || decoded.error().starts_with("length "));
  }

  scan(text);

  const auto nul = text.find('\0');
  quicdial::ClientCert cert;
  cert.cert_pem = std::string(nul == std::string_view::npos ? text : text.substr(0, nul));
  cert.key_pem = std::string(nul == std::string_view::npos ? text : text.substr(nul + 1));

  const PemScan chain = scan(cert.cert_pem);
  const PemScan key = key_scan(cert.key_pem);
  std::string expected;
  if (chain.error) {
    expected = "client certificate PEM: " + *chain.error;
  } else if (!has_label(chain, {"CERTIFICATE"})) {
    expected = "client certificate PEM holds no certificate";
  } else if (key.error) {
    expected = "client key PEM: " + *key.error;
  } else if (!has_label(key, {"RSA PRIVATE KEY", "PRIVATE KEY", "EC PRIVATE KEY"})) {
    expected = "client key PEM holds no private key";
  }

  auto identity = quicdial::read_client_identity(cert);
  if (identity) {
    check(expected.empty());
    std::size_t certificates = 0;
    for (const auto& section : chain.sections) certificates += section.label == "CERTIFICATE";
    check(identity->chain.size() == certificates && identity->key != nullptr);
    return 0;
  }
  check(std::string_view(identity.error().code) == quicdial::codes::bad_request);
  if (expected.empty()) {
    check(identity.error().message.starts_with("client certificate: "));
  } else {
    check(identity.error().message == expected);
  }
  return 0;
}
