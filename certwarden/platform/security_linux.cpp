#include "platform/security.hpp"

#include <gnutls/gnutls.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "platform/files.hpp"

namespace certwarden::platform::security {
namespace {

constexpr std::string_view kTrustSettingsDirectory = "trust-settings/admin";

Status statusOf(const std::error_code& error) { return kPosixErrorBase + error.value(); }

std::optional<std::string> subjectAttribute(const Certificate& certificate, const char* oid) {
  std::size_t size = 0;
  int result = gnutls_x509_crt_get_dn_by_oid(certificate.handle.get(), oid, 0, 0, nullptr, &size);
  if (result != GNUTLS_E_SHORT_MEMORY_BUFFER || size == 0) {
    return std::nullopt;
  }
  std::string value(size, '\0');
  if (gnutls_x509_crt_get_dn_by_oid(certificate.handle.get(), oid, 0, 0, value.data(), &size) != 0) {
    return std::nullopt;
  }
  value.resize(size);  // size no longer counts the terminating NUL
  return value;
}

// trustSettingsPath: where the admin-domain trust settings of `certificate` are kept, or none
// when its digest cannot be computed.
std::optional<std::string> trustSettingsPath(const Certificate& certificate) {
  std::array<unsigned char, 32> digest{};
  std::size_t size = digest.size();
  if (gnutls_x509_crt_get_fingerprint(certificate.handle.get(), GNUTLS_DIG_SHA256, digest.data(), &size) != 0) {
    return std::nullopt;
  }
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string name;
  for (std::size_t i = 0; i < size; ++i) {
    name += kDigits[digest[i] >> 4];
    name += kDigits[digest[i] & 0x0f];
  }
  return statePath(kTrustSettingsDirectory) + "/" + name + ".der";
}

}  // namespace

std::optional<Certificate> certificateFromDer(std::span<const std::uint8_t> der) {
  if (der.empty() || der.size() > UINT32_MAX) {
    return std::nullopt;
  }
  gnutls_x509_crt_t raw = nullptr;
  if (gnutls_x509_crt_init(&raw) != 0) {
    return std::nullopt;
  }
  Certificate certificate{decltype(Certificate::handle)(raw), {der.begin(), der.end()}};
  const gnutls_datum_t datum{const_cast<unsigned char*>(der.data()), static_cast<unsigned int>(der.size())};
  if (gnutls_x509_crt_import(raw, &datum, GNUTLS_X509_FMT_DER) != 0) {
    return std::nullopt;
  }
  return certificate;
}

std::optional<std::string> subjectSummary(const Certificate& certificate) {
  if (auto commonName = subjectAttribute(certificate, GNUTLS_OID_X520_COMMON_NAME)) {
    return commonName;
  }
  return subjectAttribute(certificate, GNUTLS_OID_X520_ORGANIZATION_NAME);
}

Status setAdminTrustSettings(const Certificate& certificate) {
  std::optional<std::string> path = trustSettingsPath(certificate);
  if (!path) {
    return statusOf(std::make_error_code(std::errc::invalid_argument));
  }
  if (auto error = files::createDirectories(statePath(kTrustSettingsDirectory), 0755)) {
    return statusOf(error);
  }
  std::string_view bytes(reinterpret_cast<const char*>(certificate.der.data()), certificate.der.size());
  if (auto error = files::writeFileAtomically(*path, bytes, 0644)) {
    return statusOf(error);
  }
  return kSuccess;
}

Status removeAdminTrustSettings(const Certificate& certificate) {
  std::optional<std::string> path = trustSettingsPath(certificate);
  if (!path) {
    return statusOf(std::make_error_code(std::errc::invalid_argument));
  }
  if (auto error = files::removeItem(*path)) {
    return error.value() == ENOENT ? kItemNotFound : statusOf(error);
  }
  return kSuccess;
}

std::optional<std::string> errorMessage(Status status) {
  switch (status) {
    case kSuccess:
      return "No error.";
    case kItemNotFound:
      return "The specified item could not be found in the keychain.";
    default:
      return std::nullopt;
  }
}

}  // namespace certwarden::platform::security
