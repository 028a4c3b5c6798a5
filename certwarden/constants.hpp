// HelperConstants: the names and numbers that the client and the daemon share.
#pragma once

#include <cstdint>
#include <string_view>

namespace certwarden::HelperConstants {

// machServiceName: the service under which the daemon is started and the client reaches it.
inline constexpr std::string_view machServiceName = "app.tarvel.certwarden";
// plistName: machServiceName + ".plist", the daemon's property list inside the host's bundle.
inline constexpr std::string_view plistName = "app.tarvel.certwarden.plist";
// requiredCommonName: the subject summary of the host's proxy CA.
inline constexpr std::string_view requiredCommonName = "Tarvel Proxy CA";
inline constexpr std::string_view systemKeychainPath = "/Library/Keychains/System.keychain";
// protocolVersion: the version of the request and reply dictionaries, reported by "status".
inline constexpr std::int64_t protocolVersion = 1;

}  // namespace certwarden::HelperConstants
