// gnutls_handles.hpp: owning handles (unique_ptr with deleters) for the GnuTLS objects
// that the TLS configuration code creates, and `gnutls_text` for GnuTLS error codes.
#pragma once

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>
#include <string>
#include <string_view>

namespace quicdial {

struct X509CrtDeleter {
  void operator()(gnutls_x509_crt_t crt) const noexcept { gnutls_x509_crt_deinit(crt); }
};
using X509Crt = std::unique_ptr<gnutls_x509_crt_int, X509CrtDeleter>;

struct X509PrivkeyDeleter {
  void operator()(gnutls_x509_privkey_t key) const noexcept { gnutls_x509_privkey_deinit(key); }
};
using X509Privkey = std::unique_ptr<gnutls_x509_privkey_int, X509PrivkeyDeleter>;

struct PubkeyDeleter {
  void operator()(gnutls_pubkey_t key) const noexcept { gnutls_pubkey_deinit(key); }
};
using Pubkey = std::unique_ptr<gnutls_pubkey_st, PubkeyDeleter>;

// TrustList: deinitialising it also frees the certificates it holds.
struct TrustListDeleter {
  void operator()(gnutls_x509_trust_list_t list) const noexcept { gnutls_x509_trust_list_deinit(list, 1); }
};
using TrustList = std::unique_ptr<gnutls_x509_trust_list_st, TrustListDeleter>;

// GnutlsFree: for buffers that GnuTLS allocated.
struct GnutlsFree {
  void operator()(void* p) const noexcept { gnutls_free(p); }
};

// datum_of: a GnuTLS view of `bytes`; GnuTLS reads through it without writing.
inline gnutls_datum_t datum_of(std::string_view bytes) {
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                        static_cast<unsigned>(bytes.size())};
}

// gnutls_text: GnuTLS's display text of an error code.
inline std::string gnutls_text(int code) { return gnutls_strerror(code); }

}  // namespace quicdial
