// root_store.hpp: the Mozilla root set compiled into quicdial (the only trust anchors it
// verifies servers against) and the GnuTLS certificate credentials that carry them.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <vector>

namespace quicdial {

// CertificateCredentials: GnuTLS certificate credentials, freed with the last owner.
// Sessions only read credentials once they are set up, so one object may serve
// sessions on several threads at once.
using CertificateCredentials = std::shared_ptr<gnutls_certificate_credentials_st>;

// make_certificate_credentials: new empty credentials; null only when GnuTLS is out of
// memory.
CertificateCredentials make_certificate_credentials();

// mozilla_root_ders: the DER of every compiled-in anchor, in the order of the set's files.
// Decoded from the embedded PEM on first use and immutable afterwards.
const std::vector<std::string>& mozilla_root_ders();

// add_mozilla_roots: makes the compiled-in anchors the trust list of `credentials`.
// Returns the number of anchors added or a negative GnuTLS error code.
int add_mozilla_roots(gnutls_certificate_credentials_t credentials);

// shared_root_credentials: one immutable set of credentials holding the compiled-in
// anchors and nothing else, built on first use. It carries no session state (GnuTLS
// keeps tickets and resumption data in the session, not the credentials), so every dial
// that presents no client certificate can verify against it without re-parsing the set.
CertificateCredentials shared_root_credentials();

}  // namespace quicdial
