// Security: certificates from DER data and their subject summary (through GnuTLS), the
// admin-domain trust settings, and the message texts of the status codes this layer returns.
//
// Admin-domain trust settings are kept as files under stateDirectory()/trust-settings/admin,
// one per certificate, named by the SHA-256 digest of its DER bytes. A file there means the
// certificate is trusted as a root for every use, without any constraint.
#pragma once

#include <gnutls/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace certwarden::platform::security {

// Status: a signed 32-bit status code; 0 is success.
using Status = std::int32_t;

inline constexpr Status kSuccess = 0;
// kItemNotFound: there are no trust settings to remove.
inline constexpr Status kItemNotFound = -25300;
// kPosixErrorBase: a failing file-system call returns kPosixErrorBase + its errno value.
inline constexpr Status kPosixErrorBase = 100000;

struct CertificateDeleter {
  void operator()(std::remove_pointer_t<gnutls_x509_crt_t>* certificate) const { gnutls_x509_crt_deinit(certificate); }
};

// Certificate: one parsed X.509 certificate and the DER bytes it came from.
struct Certificate {
  std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CertificateDeleter> handle;
  std::vector<std::uint8_t> der;
};

// certificateFromDer: the certificate, or none when `der` is not a DER-encoded X.509 certificate.
std::optional<Certificate> certificateFromDer(std::span<const std::uint8_t> der);

// subjectSummary: the subject's common name, or its organization when it has no common name,
// or none.
std::optional<std::string> subjectSummary(const Certificate& certificate);

// setAdminTrustSettings: makes `certificate` trusted as a root for every use in the admin domain.
Status setAdminTrustSettings(const Certificate& certificate);

// removeAdminTrustSettings: removes the admin-domain trust settings of `certificate`;
// kItemNotFound when it has none.
Status removeAdminTrustSettings(const Certificate& certificate);

// errorMessage: the message text of `status`, or none when the table has no text for it.
std::optional<std::string> errorMessage(Status status);

}  // namespace certwarden::platform::security
