// Certificate parsing: PEM text to certificate, and the check that it is the host's proxy CA.
#pragma once

#include <optional>
#include <string_view>

#include "platform/security.hpp"

namespace certwarden {

using Certificate = platform::security::Certificate;

// parseCertificate: the certificate in `pem` (UTF-8 text), or none.
//
// The text is split at every newline character (U+000A to U+000D, U+0085, U+2028, U+2029; each
// ends one piece, so CR LF leaves an empty piece between). Pieces that begin with "-----" and
// pieces of whitespace alone (tab and the Zs spaces) are dropped; the others are joined whole,
// without trimming, and decoded as strict, padded Base64, in which any other character,
// whitespace included, fails. The marker lines are never read, so the bodies of several blocks
// are joined into one.
std::optional<Certificate> parseCertificate(std::string_view pem);

// parseProxyCaCertificate: the certificate in `pem` only when its subject summary is exactly
// HelperConstants::requiredCommonName.
std::optional<Certificate> parseProxyCaCertificate(std::string_view pem);

}  // namespace certwarden
