// client_identity.hpp: the client certificate chain and private key a request presents,
// read from its PEM texts and checked to belong together.
#pragma once

#include <gnutls/gnutls.h>

#include <string>
#include <vector>

#include "gnutls_handles.hpp"
#include "records.hpp"
#include "result.hpp"

namespace quicdial {

// ClientIdentity: the chain in PEM order (end-entity certificate first) and its key,
// whose public key equals the end-entity certificate's.
struct ClientIdentity {
  std::vector<X509Crt> chain;
  X509Privkey key;
};

// read_client_identity: reads "certPem" completely, then "keyPem" up to its first
// private-key section (RSA PRIVATE KEY, PRIVATE KEY or EC PRIVATE KEY), then loads the
// key and checks it against the end-entity certificate. Failures, in that order, all
// with code bad-request:
//   "client certificate PEM: <PEM reader text>"
//   "client certificate PEM holds no certificate"
//   "client key PEM: <PEM reader text>"
//   "client key PEM holds no private key"
//   "client certificate: <text>"  (key or certificate does not load, or they differ)
Result<ClientIdentity, RequestError> read_client_identity(const ClientCert& cert);

// check_tls13_signing: whether the identity's key can sign a TLS 1.3 CertificateVerify
// with a signature scheme that `priority` (a GnuTLS priority string) offers. GnuTLS sends
// an empty Certificate for a key that cannot, so such a key is refused before any dial:
// bad-request "client certificate: private key of kind <kind> cannot sign TLS 1.3
// handshakes with the offered signature schemes", <kind> being e.g. "ECDSA SECP521R1",
// "RSA of 512 bits", "DSA of 2048 bits" or "EdDSA (Ed448)".
Status<RequestError> check_tls13_signing(const ClientIdentity& identity, const std::string& priority);

// install_client_identity: puts the chain and key into `credentials`, to be offered
// whenever a server asks for a client certificate. Failure: "client certificate: <text>".
Status<RequestError> install_client_identity(gnutls_certificate_credentials_t credentials,
                                             const ClientIdentity& identity);

}  // namespace quicdial
