// tls_handshake_test.cpp: sessions from ClientConfig against a GnuTLS TLS 1.3 server
// over a socketpair: the ClientHello that the server sees (suites, groups, signature
// schemes, ALPN, SNI), server-certificate verification and its texts, the insecure
// mode, the client certificate, and a handshake alert.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "classify.hpp"
#include "support/test_pki.hpp"
#include "tls_session.hpp"

namespace quicdial {
namespace {

using test::issue;
using test::Issued;

// ClientHello: the parts of a ClientHello that the configuration decides.
struct ClientHello {
  std::vector<std::uint16_t> suites;
  std::vector<std::uint16_t> groups;
  std::vector<std::uint16_t> signature_schemes;
  std::vector<std::string> alpn;
  std::optional<std::string> sni;
};

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// parse_client_hello: the body of a ClientHello handshake message (RFC 8446 4.1.2).
ClientHello parse_client_hello(const std::vector<unsigned char>& msg) {
  ClientHello hello;
  const unsigned char* p = msg.data();
  const unsigned char* end = p + msg.size();
  p += 2 + 32;    // legacy_version, random
  p += 1 + p[0];  // legacy_session_id
  const unsigned suites_len = u16(p);
  p += 2;
  for (unsigned i = 0; i < suites_len; i += 2) hello.suites.push_back(u16(p + i));
  p += suites_len;
  p += 1 + p[0];  // legacy_compression_methods
  const unsigned char* ext_end = p + 2 + u16(p);
  p += 2;
  if (ext_end > end) return hello;
  while (p + 4 <= ext_end) {
    const unsigned type = u16(p), len = u16(p + 2);
    const unsigned char* body = p + 4;
    switch (type) {
      case 0:  // server_name: list of (type, name)
        hello.sni = std::string(reinterpret_cast<const char*>(body + 5), u16(body + 3));
        break;
      case 10:  // supported_groups
        for (unsigned i = 2; i < len; i += 2) hello.groups.push_back(u16(body + i));
        break;
      case 13:  // signature_algorithms
        for (unsigned i = 2; i < len; i += 2) hello.signature_schemes.push_back(u16(body + i));
        break;
      case 16:  // application_layer_protocol_negotiation
        for (unsigned i = 2; i < len; i += 1 + body[i]) {
          hello.alpn.emplace_back(reinterpret_cast<const char*>(body + i + 1), body[i]);
        }
        break;
    }
    p = body + len;
  }
  return hello;
}

// ServerSide: what the server saw of one handshake.
struct ServerSide {
  int handshake = 0;
  std::vector<unsigned char> client_hello;
  std::vector<std::string> peer_chain;  // DER, as the client sent it
};

// ServerOptions: how the test server runs.
struct ServerOptions {
  std::string priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
  bool request_client_cert = false;
  // client_ca: named in the CertificateRequest as the acceptable issuer.
  gnutls_x509_crt_t client_ca = nullptr;
};

// Outcome: both ends of one handshake.
struct Outcome {
  int client = 0;          // gnutls_handshake's result on the client
  std::string error_text;  // tls_error_text when it failed
  std::string alpn;        // the protocol the client negotiated
  ServerSide server;
};

int hello_hook(gnutls_session_t session, unsigned, unsigned, unsigned incoming, const gnutls_datum_t* msg) {
  if (incoming) {
    auto* side = static_cast<ServerSide*>(gnutls_session_get_ptr(session));
    side->client_hello.assign(msg->data, msg->data + msg->size);
  }
  return 0;
}

void run_server(int fd, const Issued& cert, const ServerOptions& options, ServerSide& side) {
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_certificate_allocate_credentials(&credentials);
  gnutls_x509_crt_t chain[] = {cert.crt.get()};
  gnutls_certificate_set_x509_key(credentials, chain, 1, cert.key.get());
  if (options.client_ca) {
    gnutls_x509_crt_t trusted[] = {options.client_ca};
    gnutls_certificate_set_x509_trust(credentials, trusted, 1);
  }
  gnutls_session_t session = nullptr;
  gnutls_init(&session, GNUTLS_SERVER);
  gnutls_priority_set_direct(session, options.priority.c_str(), nullptr);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
  if (options.request_client_cert) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  const gnutls_datum_t h3{const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("h3")), 2};
  gnutls_alpn_set_protocols(session, &h3, 1, 0);
  gnutls_session_set_ptr(session, &side);
  gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE, hello_hook);
  gnutls_transport_set_int(session, fd);
  do {
    side.handshake = gnutls_handshake(session);
  } while (side.handshake < 0 && !gnutls_error_is_fatal(side.handshake));
  if (side.handshake < 0) gnutls_alert_send_appropriate(session, side.handshake);
  if (side.handshake == 0) {
    unsigned n = 0;
    const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &n);
    for (unsigned i = 0; i < n; ++i)
      side.peer_chain.emplace_back(reinterpret_cast<char*>(peers[i].data), peers[i].size);
  }
  gnutls_deinit(session);
  gnutls_certificate_free_credentials(credentials);
  ::close(fd);
}

// handshake: one TLS 1.3 handshake of a session from `config` (as new_tls_session makes
// it, QUIC flags included) against a server presenting `server_cert`.
Outcome handshake(const ClientConfig& config, std::string_view server_name, const Issued& server_cert,
                  const ServerOptions& options = {}) {
  Outcome out;
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::thread server([&] { run_server(fds[1], server_cert, options, out.server); });

  auto session = new_tls_session(config, server_name);
  if (!session) {
    ADD_FAILURE() << "new_tls_session: " << session.error();
  } else {
    gnutls_transport_set_int(session->get(), fds[0]);
    do {
      out.client = gnutls_handshake(session->get());
    } while (out.client < 0 && !gnutls_error_is_fatal(out.client));
    if (out.client < 0) {
      out.error_text = tls_error_text(session->get(), out.client);
    } else {
      gnutls_datum_t alpn{};
      if (gnutls_alpn_get_selected_protocol(session->get(), &alpn) == 0) {
        out.alpn.assign(reinterpret_cast<char*>(alpn.data), alpn.size);
      }
    }
  }
  // End of the client's stream: a server still waiting in its handshake sees it and
  // stops; the server never writes to a closed socket (no SIGPIPE).
  ::shutdown(fds[0], SHUT_WR);
  server.join();
  ::close(fds[0]);
  return out;
}

// Pki: a CA, a server certificate it issued for localhost and 127.0.0.1, a self-signed
// server certificate and a client certificate, made once.
struct Pki {
  Issued ca = [] {
    auto s = test::spec("Test CA");
    s.ca = true;
    return issue(s);
  }();
  Issued server = [this] {
    auto s = test::spec("localhost");
    s.dns_names = {"localhost"};
    s.ip_addresses = {"127.0.0.1"};
    return issue(s, &ca);
  }();
  Issued self_signed = [] {
    auto s = test::spec("localhost");
    s.dns_names = {"localhost"};
    return issue(s);
  }();
  Issued client = issue(test::spec("client"));
};
const Pki& pki() {
  static const Pki p;
  return p;
}

RequestHead head_with(std::optional<std::vector<std::string>> suites, bool insecure = false) {
  RequestHead head;
  head.url = "https://localhost/";
  head.method = "GET";
  head.cipher_suites = std::move(suites);
  head.insecure = insecure;
  return head;
}

std::shared_ptr<const ClientConfig> config_for(const RequestHead& head) {
  auto built = build_client_config(head);
  EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().message);
  return built.ok() ? *built : nullptr;
}

// trusting_test_ca: a secure configuration whose only anchor is the test CA, standing in
// for the compiled-in set (whose keys no test holds).
std::shared_ptr<const ClientConfig> trusting_test_ca() {
  auto base = config_for(head_with(std::nullopt));
  auto config = std::make_shared<ClientConfig>(*base);
  config->credentials = make_certificate_credentials();
  gnutls_x509_crt_t anchors[] = {pki().ca.crt.get()};
  EXPECT_EQ(gnutls_certificate_set_x509_trust(config->credentials.get(), anchors, 1), 1);
  return config;
}

const std::vector<std::uint16_t> kNineSchemes{0x0503, 0x0403, 0x0807, 0x0806, 0x0805, 0x0804, 0x0601, 0x0501, 0x0401};

TEST(TlsConfigHandshake, ClientHelloCarriesTheConfiguredOffer) {
  struct Case {
    std::optional<std::vector<std::string>> suites;
    std::vector<std::uint16_t> offered;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, {0x1302, 0x1301, 0x1303}},
           {std::vector<std::string>{"TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_128_GCM_SHA256"}, {0x1303, 0x1301}},
           {std::vector<std::string>{"TLS_AES_128_GCM_SHA256"}, {0x1301}},
           // GnuTLS offers a suite named twice only once, at its first place: a priority
           // string cannot make it list a suite twice.
           {std::vector<std::string>{"TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256",
                                     "TLS_AES_128_GCM_SHA256"},
            {0x1301, 0x1303}},
       }) {
    const auto config = config_for(head_with(c.suites, /*insecure=*/true));
    ASSERT_NE(config, nullptr);
    const auto out = handshake(*config, "localhost", pki().self_signed);
    EXPECT_EQ(out.client, 0) << out.error_text;
    ASSERT_FALSE(out.server.client_hello.empty());
    const auto hello = parse_client_hello(out.server.client_hello);
    EXPECT_EQ(hello.suites, c.offered);
    EXPECT_EQ(hello.groups, (std::vector<std::uint16_t>{0x001d, 0x0017, 0x0018}));
    EXPECT_EQ(hello.signature_schemes, kNineSchemes);
    EXPECT_EQ(hello.alpn, std::vector<std::string>{"h3"});
    EXPECT_EQ(hello.sni, "localhost");
    EXPECT_EQ(out.alpn, "h3");
  }
}

TEST(TlsConfigHandshake, NoServerNameIndicationForAnIpAddress) {
  const auto config = config_for(head_with(std::nullopt, /*insecure=*/true));
  const auto out = handshake(*config, "127.0.0.1", pki().self_signed);
  EXPECT_EQ(out.client, 0) << out.error_text;
  EXPECT_EQ(parse_client_hello(out.server.client_hello).sni, std::nullopt);
}

TEST(TlsConfigHandshake, UntrustedServerFailsVerificationWithACertificateText) {
  const auto config = config_for(head_with(std::nullopt));
  const auto out = handshake(*config, "localhost", pki().self_signed);
  EXPECT_EQ(out.client, GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR);
  EXPECT_EQ(out.error_text, "invalid peer certificate: signer not found");
  EXPECT_STREQ(classify_error(stage_connect, out.error_text).code, codes::tls_verify);
  EXPECT_NE(out.server.handshake, 0);
}

TEST(TlsConfigHandshake, InsecureAcceptsAnyServerCertificate) {
  const auto config = config_for(head_with(std::nullopt, /*insecure=*/true));
  // Self-signed, and a name the certificate does not carry.
  const auto out = handshake(*config, "elsewhere.example", pki().self_signed);
  EXPECT_EQ(out.client, 0) << out.error_text;
  EXPECT_EQ(out.server.handshake, 0);
}

TEST(TlsConfigHandshake, ChainAndNameAreCheckedAgainstTheAnchors) {
  const auto config = trusting_test_ca();
  struct Case {
    const char* name;
    std::string error_text;  // empty: the handshake succeeds
  };
  for (const auto& c : std::vector<Case>{{"localhost", ""},
                                         {"LOCALHOST.", ""},
                                         {"127.0.0.1", ""},
                                         {"other.example", "invalid peer certificate: not valid for the server name"},
                                         {"127.0.0.2", "invalid peer certificate: not valid for the server name"}}) {
    const auto out = handshake(*config, c.name, pki().server);
    EXPECT_EQ(out.error_text, c.error_text) << c.name;
    EXPECT_EQ(out.client == 0, c.error_text.empty()) << c.name;
  }
}

TEST(TlsConfigHandshake, ClientCertificateIsPresentedAsGiven) {
  // The server names "Test CA" as the acceptable issuer, which signed neither client
  // certificate: the chain goes out all the same, in PEM order, even where its second
  // certificate did not issue the first.
  struct Case {
    std::string cert_pem;
    std::vector<std::string> sent;
  };
  const auto& p = pki();
  for (const auto& c : std::vector<Case>{{p.client.cert_pem, {p.client.cert_der}},
                                         {p.client.cert_pem + p.ca.cert_pem, {p.client.cert_der, p.ca.cert_der}}}) {
    auto head = head_with(std::nullopt, /*insecure=*/true);
    head.client_cert = ClientCert{c.cert_pem, p.client.key_pem};
    const auto config = config_for(head);
    ServerOptions options;
    options.request_client_cert = true;
    options.client_ca = p.ca.crt.get();
    const auto out = handshake(*config, "localhost", p.self_signed, options);
    EXPECT_EQ(out.client, 0) << out.error_text;
    EXPECT_EQ(out.server.handshake, 0) << gnutls_strerror(out.server.handshake);
    // Compared as a whole but reported by count: DER is unreadable in a failure message.
    EXPECT_TRUE(out.server.peer_chain == c.sent)
        << "the server got " << out.server.peer_chain.size() << " certificates, expected " << c.sent.size();
  }
}

TEST(TlsConfigHandshake, EveryAcceptedKeyKindIsPresented) {
  // The kinds build_client_config accepts; it refuses the others before any dial.
  for (const auto kind :
       {test::KeyKind::ecdsa_p256, test::KeyKind::ecdsa_p384, test::KeyKind::rsa_2048, test::KeyKind::ed25519}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const Issued client = issue(test::spec("client", kind));
    auto head = head_with(std::nullopt, /*insecure=*/true);
    head.client_cert = ClientCert{client.cert_pem, client.key_pem_pkcs8};
    const auto config = config_for(head);
    ASSERT_NE(config, nullptr);
    ServerOptions options;
    options.request_client_cert = true;
    const auto out = handshake(*config, "localhost", pki().self_signed, options);
    EXPECT_EQ(out.client, 0) << out.error_text;
    EXPECT_EQ(out.server.handshake, 0) << gnutls_strerror(out.server.handshake);
    EXPECT_TRUE(out.server.peer_chain == std::vector<std::string>{client.cert_der})
        << "the server got " << out.server.peer_chain.size() << " certificates";
  }
}

TEST(TlsConfigHandshake, NoClientCertificateWithoutOne) {
  const auto config = config_for(head_with(std::nullopt, /*insecure=*/true));
  ServerOptions options;
  options.request_client_cert = true;
  const auto out = handshake(*config, "localhost", pki().self_signed, options);
  EXPECT_NE(out.server.handshake, 0);  // the server required one and got an empty Certificate
  EXPECT_TRUE(out.server.peer_chain.empty());
}

TEST(TlsConfigHandshake, ServerAlertGivesAnAlertText) {
  const auto config = config_for(head_with(std::vector<std::string>{"TLS_AES_128_GCM_SHA256"}, /*insecure=*/true));
  ServerOptions options;
  options.priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM";
  const auto out = handshake(*config, "localhost", pki().self_signed, options);
  EXPECT_EQ(out.client, GNUTLS_E_FATAL_ALERT_RECEIVED);
  EXPECT_EQ(out.error_text, "received fatal alert: HandshakeFailure");
  EXPECT_STREQ(classify_error(stage_connect, out.error_text).code, codes::tls_handshake);
}

TEST(TlsConfigHandshake, InvalidServerNamesAreRefused) {
  const auto config = config_for(head_with(std::nullopt));
  // A NUL would end the name for the C functions that read it.
  const std::vector<std::string> refused{"",
                                         "[::1]",
                                         "a..b",
                                         "-a.example",
                                         "a b",
                                         "1.2.3.999",
                                         "example.123",
                                         std::string("127.0.0.1\0x", 11),
                                         std::string("::1\0", 4),
                                         std::string("a\0.example", 10)};
  for (const std::string& name : refused) {
    const auto session = new_tls_session(*config, name);
    ASSERT_FALSE(session.ok()) << name;
    EXPECT_EQ(session.error(), "invalid server name \"" + name + "\"");
  }
  for (const char* name : {"localhost", "::1", "127.0.0.1", "a_b.example.com", "xn--bcher-kva.example"}) {
    EXPECT_TRUE(new_tls_session(*config, name).ok()) << name;
  }
}

TEST(TlsConfigHandshake, ConcurrentSecureDialsShareTheAnchorsSafely) {
  std::vector<std::thread> threads;
  std::vector<std::string> texts(4);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    threads.emplace_back([&, i] {
      const auto config = config_for(head_with(std::nullopt));
      if (config) texts[i] = handshake(*config, "localhost", pki().self_signed).error_text;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& text : texts) EXPECT_EQ(text, "invalid peer certificate: signer not found");
}

}  // namespace
}  // namespace quicdial
