// tls_config_test.cpp: build_client_config's checks in their order, the priority string
// it builds, the client certificate PEM rules, the strict PEM reader and the compiled-in
// root set. The handshakes themselves are in tls_handshake_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "client_identity.hpp"
#include "pem.hpp"
#include "root_store.hpp"
#include "support/test_pki.hpp"
#include "tls_config.hpp"

namespace quicdial::mozilla_roots {
extern const std::size_t kAnchorCount;
}

namespace quicdial {
namespace {

using test::issue;
using test::Issued;

constexpr const char* kAes128 = "TLS_AES_128_GCM_SHA256";
constexpr const char* kAes256 = "TLS_AES_256_GCM_SHA384";
constexpr const char* kChaCha = "TLS_CHACHA20_POLY1305_SHA256";

// Pki: one client certificate (ECDSA) and a second, unrelated key, made once.
struct Pki {
  Issued client = issue(test::spec("client"));
  Issued other = issue(test::spec("other"));
};
const Pki& pki() {
  static const Pki p;
  return p;
}

RequestHead head_with(std::optional<std::vector<std::string>> suites) {
  RequestHead head;
  head.url = "https://example.com/";
  head.method = "GET";
  head.cipher_suites = std::move(suites);
  return head;
}

const std::string kBrokenPem = "-----BEGIN CERTIFICATE-----\nAAAA\n";  // no end line
const std::string kBrokenCertText = "client certificate PEM: no end line for section \"CERTIFICATE\"";

struct CheckCase {
  const char* what;
  std::optional<std::vector<std::string>> suites;
  std::optional<ClientCert> cert;
  std::optional<std::uint64_t> idle;
  const char* code;
  std::string message;
};

class TlsConfigChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(TlsConfigChecks, FirstFailedCheckIsReported) {
  const auto& c = GetParam();
  auto head = head_with(c.suites);
  head.client_cert = c.cert;
  head.idle_timeout_ms = c.idle;
  const auto built = build_client_config(head);
  ASSERT_FALSE(built.ok()) << c.what;
  EXPECT_STREQ(built.error().code, c.code) << c.what;
  EXPECT_EQ(built.error().message, c.message) << c.what;
}

constexpr std::uint64_t k2p62 = std::uint64_t{1} << 62;
const ClientCert kBothBroken{kBrokenPem, "-----BEGIN PRIVATE KEY-----\n@@@@\n-----END PRIVATE KEY-----\n"};

INSTANTIATE_TEST_SUITE_P(
    TlsConfigOrder, TlsConfigChecks,
    ::testing::Values(
        CheckCase{"lower case",
                  std::vector<std::string>{"tls_aes_128_gcm_sha256"},
                  {},
                  {},
                  "bad-request",
                  "cipherSuites: tls_aes_128_gcm_sha256 is not a TLS 1.3 suite this helper carries"},
        CheckCase{"blanks",
                  std::vector<std::string>{" TLS_AES_128_GCM_SHA256 "},
                  {},
                  {},
                  "bad-request",
                  "cipherSuites:  TLS_AES_128_GCM_SHA256  is not a TLS 1.3 suite this helper carries"},
        CheckCase{"TLS13_ prefix",
                  std::vector<std::string>{"TLS13_AES_128_GCM_SHA256"},
                  {},
                  {},
                  "bad-request",
                  "cipherSuites: TLS13_AES_128_GCM_SHA256 is not a TLS 1.3 suite this helper carries"},
        CheckCase{"first of two unknowns",
                  std::vector<std::string>{kAes128, "FIRST", "SECOND"},
                  {},
                  {},
                  "bad-request",
                  "cipherSuites: FIRST is not a TLS 1.3 suite this helper carries"},
        CheckCase{"unknown name before a broken certificate", std::vector<std::string>{"X"}, kBothBroken, k2p62,
                  "bad-request", "cipherSuites: X is not a TLS 1.3 suite this helper carries"},
        CheckCase{"empty list", std::vector<std::string>{}, kBothBroken, {}, "bad-request", "cipherSuites: empty list"},
        CheckCase{"no AES-128-GCM",
                  std::vector<std::string>{kAes256},
                  {},
                  {},
                  "internal",
                  "QUIC TLS config: no initial cipher suite found"},
        CheckCase{"no AES-128-GCM, two suites",
                  std::vector<std::string>{kChaCha, kAes256},
                  {},
                  {},
                  "internal",
                  "QUIC TLS config: no initial cipher suite found"},
        CheckCase{"certificate before missing initial suite",
                  std::vector<std::string>{kAes256},
                  kBothBroken,
                  {},
                  "bad-request",
                  kBrokenCertText},
        CheckCase{"certificate before idle timeout", {}, kBothBroken, k2p62, "bad-request", kBrokenCertText},
        CheckCase{"initial suite before idle timeout",
                  std::vector<std::string>{kAes256},
                  {},
                  k2p62,
                  "internal",
                  "QUIC TLS config: no initial cipher suite found"},
        CheckCase{
            "idle timeout 2^62", {}, {}, k2p62, "bad-request", "idleTimeoutMs: value too large for varint encoding"},
        CheckCase{"idle timeout max",
                  {},
                  {},
                  ~std::uint64_t{0},
                  "bad-request",
                  "idleTimeoutMs: value too large for varint encoding"}));

TEST(TlsConfigBuild, DefaultPriorityOffersTheThreeSuitesGroupsAndSchemesInOrder) {
  const auto built = build_client_config(head_with(std::nullopt));
  ASSERT_TRUE(built.ok()) << built.error().message;
  EXPECT_EQ((*built)->priority,
            "NONE:+VERS-TLS1.3:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:+AEAD"
            ":+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1"
            ":+SIGN-ECDSA-SECP384R1-SHA384:+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-EDDSA-ED25519"
            ":+SIGN-RSA-PSS-RSAE-SHA512:+SIGN-RSA-PSS-RSAE-SHA384:+SIGN-RSA-PSS-RSAE-SHA256"
            ":+SIGN-RSA-SHA512:+SIGN-RSA-SHA384:+SIGN-RSA-SHA256"
            ":+CTYPE-X509:+COMP-NULL:%DISABLE_TLS13_COMPAT_MODE");
  EXPECT_FALSE((*built)->insecure);
  EXPECT_EQ((*built)->idle_timeout_ms, 30000u);
  EXPECT_NE((*built)->credentials, nullptr);
}

TEST(TlsConfigBuild, RequestedSuitesKeepTheirOrderAndRepeats) {
  const auto built = build_client_config(head_with(std::vector<std::string>{kChaCha, kAes128, kChaCha}));
  ASSERT_TRUE(built.ok()) << built.error().message;
  EXPECT_TRUE(
      (*built)->priority.starts_with("NONE:+VERS-TLS1.3:+CHACHA20-POLY1305:+AES-128-GCM:+CHACHA20-POLY1305:+AEAD:"));
}

TEST(TlsConfigBuild, IdleTimeoutBounds) {
  for (const auto& [given, expected] : std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>>{
           {std::nullopt, 30000}, {0, 0}, {k2p62 - 1, k2p62 - 1}, {1, 1}}) {
    auto head = head_with(std::nullopt);
    head.idle_timeout_ms = given;
    const auto built = build_client_config(head);
    ASSERT_TRUE(built.ok()) << built.error().message;
    EXPECT_EQ((*built)->idle_timeout_ms, expected);
  }
}

TEST(TlsConfigBuild, SecureDialsWithoutClientCertificateShareTheAnchorCredentials) {
  const auto a = build_client_config(head_with(std::nullopt));
  const auto b = build_client_config(head_with(std::nullopt));
  auto insecure_head = head_with(std::nullopt);
  insecure_head.insecure = true;
  const auto c = build_client_config(insecure_head);
  auto cert_head = head_with(std::nullopt);
  cert_head.client_cert = ClientCert{pki().client.cert_pem, pki().client.key_pem};
  const auto d = build_client_config(cert_head);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok() && d.ok());
  EXPECT_NE(*a, *b);                                // two configurations...
  EXPECT_EQ((*a)->credentials, (*b)->credentials);  // ...reading one immutable anchor set
  EXPECT_EQ((*a)->credentials, shared_root_credentials());
  EXPECT_NE((*c)->credentials, shared_root_credentials());
  EXPECT_TRUE((*c)->insecure);
  EXPECT_NE((*d)->credentials, shared_root_credentials());
}

// --- client certificate PEM -------------------------------------------------------------

struct PemCase {
  const char* what;
  std::string cert_pem;
  std::string key_pem;
  std::string message;  // expected message; empty for success
  bool prefix_only = false;
};

std::string section(const std::string& label, const std::string& body) {
  return "-----BEGIN " + label + "-----\n" + body + "\n-----END " + label + "-----\n";
}

std::vector<PemCase> pem_cases() {
  const auto& p = pki();
  const std::string cert = p.client.cert_pem;
  const std::string key = p.client.key_pem;
  return {
      {"SEC1 key", cert, key, ""},
      {"PKCS#8 key", cert, p.client.key_pem_pkcs8, ""},
      {"key text before the certificates is skipped", p.client.key_pem_pkcs8 + cert + p.other.cert_pem, key, ""},
      {"certificate then key in keyPem", cert, cert + p.client.key_pem_pkcs8, ""},
      {"a broken section after the key is never read", cert, key + kBrokenPem, ""},
      {"commentary around sections", "subject=client\n" + cert + "trailing text\n", "Bag Attributes\n" + key, ""},
      {"CRLF line ends",
       [&] {
         std::string crlf;
         for (char c : cert) {
           if (c == '\n') crlf += '\r';
           crlf += c;
         }
         return crlf;
       }(),
       key, ""},
      {"only a key in certPem", p.client.key_pem_pkcs8, key, "client certificate PEM holds no certificate"},
      {"empty certPem", "", key, "client certificate PEM holds no certificate"},
      {"only a certificate in keyPem", cert, cert, "client key PEM holds no private key"},
      {"a PUBLIC KEY is no private key", cert, section("PUBLIC KEY", "AAAA"), "client key PEM holds no private key"},
      {"faulty certPem and faulty keyPem", kBrokenPem, kBrokenPem, kBrokenCertText},
      {"malformed begin line", "-----BEGIN CERTIFICATE\nAAAA\n-----END CERTIFICATE-----\n", key,
       "client certificate PEM: malformed begin line \"-----BEGIN CERTIFICATE\""},
      {"bad Base64 in a skipped section", section("X509 CRL", "A*AA") + cert, key,
       "client certificate PEM: invalid Base64 in section \"X509 CRL\": invalid byte '*' at offset 1"},
      {"mismatched end line", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CRL-----\n", key,
       "client certificate PEM: end line \"-----END CRL-----\" does not close section \"CERTIFICATE\""},
      {"broken section before the key", cert, kBrokenPem + key,
       "client key PEM: no end line for section \"CERTIFICATE\""},
      {"key of another certificate", cert, p.other.key_pem,
       "client certificate: private key does not match the end-entity certificate"},
      {"key section that is no key", cert, section("PRIVATE KEY", "AAAA"), "client certificate: private key: ", true},
      {"EC key in an RSA PRIVATE KEY section", cert,
       [&] {
         std::string k = key;
         for (auto pos = k.find("EC PRIVATE KEY"); pos != std::string::npos; pos = k.find("EC PRIVATE KEY"))
           k.replace(pos, 14, "RSA PRIVATE KEY");
         return k;
       }(),
       "client certificate: private key: an RSA PRIVATE KEY section holds no RSA key"},
      {"certificate section that is no certificate", section("CERTIFICATE", "AAAA"), key,
       "client certificate: end-entity certificate: ", true},
  };
}

TEST(TlsConfigClientCert, PemRulesAndMessages) {
  for (const auto& c : pem_cases()) {
    auto head = head_with(std::nullopt);
    head.client_cert = ClientCert{c.cert_pem, c.key_pem};
    const auto built = build_client_config(head);
    if (c.message.empty()) {
      EXPECT_TRUE(built.ok()) << c.what << ": " << (built.ok() ? "" : built.error().message);
      continue;
    }
    ASSERT_FALSE(built.ok()) << c.what;
    EXPECT_STREQ(built.error().code, "bad-request") << c.what;
    if (c.prefix_only) {
      EXPECT_TRUE(built.error().message.starts_with(c.message)) << c.what << ": " << built.error().message;
    } else {
      EXPECT_EQ(built.error().message, c.message) << c.what;
    }
  }
}

// A key that cannot sign a TLS 1.3 handshake with the offered schemes would go out as no
// certificate at all; it is refused before any dial, naming its kind.
TEST(TlsConfigClientCert, KeysThatCannotSignTls13AreRefused) {
  struct Case {
    test::KeyKind kind;
    std::string refusal;  // empty: accepted
  };
  const std::string tail = " cannot sign TLS 1.3 handshakes with the offered signature schemes";
  for (const auto& c : std::vector<Case>{
           {test::KeyKind::ecdsa_p256, ""},
           {test::KeyKind::ecdsa_p384, ""},
           {test::KeyKind::rsa_2048, ""},
           {test::KeyKind::ed25519, ""},
           {test::KeyKind::ecdsa_p521, "ECDSA SECP521R1"},
           {test::KeyKind::ed448, "EdDSA (Ed448)"},
           {test::KeyKind::dsa_2048, "DSA of 2048 bits"},
           // An RSASSA-PSS key signs only with the rsa_pss_pss schemes, which are not offered.
           {test::KeyKind::rsa_pss_2048, "RSA-PSS of 2048 bits"},
           // Too small for RSA-PSS with a salt as long as SHA-256.
           {test::KeyKind::rsa_512, "RSA of 512 bits"},
       }) {
    const Issued issued = issue(test::spec("client", c.kind));
    auto head = head_with(std::nullopt);
    head.client_cert = ClientCert{issued.cert_pem, issued.key_pem_pkcs8};
    const auto built = build_client_config(head);
    if (c.refusal.empty()) {
      EXPECT_TRUE(built.ok()) << static_cast<int>(c.kind) << ": " << (built.ok() ? "" : built.error().message);
      continue;
    }
    ASSERT_FALSE(built.ok()) << c.refusal;
    EXPECT_STREQ(built.error().code, "bad-request");
    EXPECT_EQ(built.error().message, "client certificate: private key of kind " + c.refusal + tail);
  }
}

TEST(TlsConfigClientCert, ChainKeepsEveryCertificateSectionInOrder) {
  const auto& p = pki();
  const auto identity =
      read_client_identity({p.client.key_pem_pkcs8 + p.client.cert_pem +
                                "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n" + p.other.cert_pem,
                            p.client.key_pem});
  ASSERT_TRUE(identity.ok()) << identity.error().message;
  ASSERT_EQ(identity->chain.size(), 2u);
  const auto first = datum_of(p.client.cert_der);
  const auto second = datum_of(p.other.cert_der);
  EXPECT_EQ(gnutls_x509_crt_equals2(identity->chain[0].get(), &first), 1u);
  EXPECT_EQ(gnutls_x509_crt_equals2(identity->chain[1].get(), &second), 1u);
}

TEST(TlsConfigClientCert, KeyKindsLoad) {
  // PKCS#1 RSA, SEC1 EC and PKCS#8 Ed25519 / RSA.
  const Issued rsa = issue(test::spec("rsa", test::KeyKind::rsa_2048));
  const Issued ed = issue(test::spec("ed", test::KeyKind::ed25519));
  ASSERT_NE(rsa.key_pem.find("RSA PRIVATE KEY"), std::string::npos);
  for (const auto& [cert, key] : std::vector<std::pair<std::string, std::string>>{
           {rsa.cert_pem, rsa.key_pem}, {rsa.cert_pem, rsa.key_pem_pkcs8}, {ed.cert_pem, ed.key_pem_pkcs8}}) {
    const auto identity = read_client_identity({cert, key});
    EXPECT_TRUE(identity.ok()) << key.substr(0, 40) << ": " << (identity.ok() ? "" : identity.error().message);
  }
  // An RSA key in an EC PRIVATE KEY section is refused.
  std::string wrong = rsa.key_pem;
  for (auto pos = wrong.find("RSA PRIVATE KEY"); pos != std::string::npos; pos = wrong.find("RSA PRIVATE KEY"))
    wrong.replace(pos, 15, "EC PRIVATE KEY");
  const auto refused = read_client_identity({rsa.cert_pem, wrong});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "client certificate: private key: an EC PRIVATE KEY section holds no EC key");
}

// --- PEM reader -------------------------------------------------------------------------

TEST(TlsConfigPem, StrictBase64) {
  struct Case {
    const char* text;
    std::optional<std::string> decoded;  // nullopt: refused
  };
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"Zg==", "f"},
                                         {"Zm8=", "fo"},
                                         {"Zm9v", "foo"},
                                         {"Zm9vYg==", "foob"},
                                         {"Zg=", std::nullopt},       // length
                                         {"Zh==", std::nullopt},      // unused bits set
                                         {"Zm9=", std::nullopt},      // unused bits set
                                         {"Z===", std::nullopt},      // three pad bytes
                                         {"Zg==Zg==", std::nullopt},  // padding inside
                                         {"Zm9v-_8=", std::nullopt},  // URL-safe alphabet
                                         {"Zm 9", std::nullopt}}) {
    const auto out = decode_base64(c.text);
    if (c.decoded) {
      ASSERT_TRUE(out.ok()) << c.text << ": " << out.error();
      EXPECT_EQ(*out, *c.decoded) << c.text;
    } else {
      EXPECT_FALSE(out.ok()) << c.text;
    }
  }
}

TEST(TlsConfigPem, SectionsInOrderWithLabels) {
  const std::string text = "junk\n" + section("A B", "Zm9v") + "\n  " + section("C", "") + "tail";
  PemReader reader(text);
  auto first = reader.next();
  ASSERT_TRUE(first.ok() && first.value());
  EXPECT_EQ(first.value()->label, "A B");
  EXPECT_EQ(first.value()->der, "foo");
  auto second = reader.next();
  ASSERT_TRUE(second.ok() && second.value());
  EXPECT_EQ(second.value()->label, "C");
  EXPECT_EQ(second.value()->der, "");
  auto end = reader.next();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end.value());
}

TEST(TlsConfigPem, BeginLineInsideASectionMeansItHasNoEnd) {
  const std::string text = "-----BEGIN CERTIFICATE-----\nAAAA\n" + section("CERTIFICATE", "AAAA");
  PemReader reader(text);
  const auto got = reader.next();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "no end line for section \"CERTIFICATE\"");
}

// --- compiled-in roots ------------------------------------------------------------------

TEST(TlsConfigRoots, EveryEmbeddedAnchorLoads) {
  const auto& ders = mozilla_root_ders();
  EXPECT_EQ(ders.size(), mozilla_roots::kAnchorCount);
  EXPECT_GT(ders.size(), 100u);
  auto credentials = make_certificate_credentials();
  ASSERT_NE(credentials, nullptr);
  EXPECT_EQ(add_mozilla_roots(credentials.get()), static_cast<int>(ders.size()));
  // Each anchor is a self-issued certificate.
  for (const auto& der : ders) {
    gnutls_x509_crt_t raw = nullptr;
    ASSERT_EQ(gnutls_x509_crt_init(&raw), 0);
    X509Crt crt(raw);
    const auto d = datum_of(der);
    ASSERT_EQ(gnutls_x509_crt_import(raw, &d, GNUTLS_X509_FMT_DER), 0);
    EXPECT_EQ(gnutls_x509_crt_check_issuer(raw, raw), 1u);
  }
}

TEST(TlsConfigRoots, LocallyAddedAuthoritiesAreNotEmbedded) {
  // The build machine's own additions (update-ca-certificates puts them into the system
  // bundle) must not become anchors of the program.
  const std::filesystem::path local = "/usr/local/share/ca-certificates";
  if (!std::filesystem::is_directory(local)) GTEST_SKIP() << "no locally added authorities here";
  const auto& ders = mozilla_root_ders();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(local)) {
    if (entry.path().extension() != ".crt") continue;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    PemReader reader(text);
    for (auto s = reader.next(); s.ok() && s.value(); s = reader.next()) {
      EXPECT_EQ(std::find(ders.begin(), ders.end(), s.value()->der), ders.end()) << entry.path();
    }
  }
}

}  // namespace
}  // namespace quicdial
