#include "request_handler.hpp"

#include <algorithm>

#include "certificate.hpp"
#include "constants.hpp"
#include "keychain_commands.hpp"
#include "utf8.hpp"

namespace certwarden {
namespace {

using platform::ipc::Dictionary;

void refuse(Dictionary& reply, const char* error) {
  reply.setBool("ok", false);
  reply.setString("error", error);
}

// kMaxFingerprintBytes: the longest "sha1" that can upper-case to 40 characters. Upper-casing
// never shortens a text, and each of 40 characters takes at most 4 bytes (an ill-formed
// sequence, which becomes one U+FFFD, at least 1), so a longer one is refused unread.
constexpr std::size_t kMaxFingerprintBytes = 40 * 4;

// requestText: a string of the request as text: a view of the request's own bytes when they are
// well-formed UTF-8, else of `repaired`, which then holds them with ill-formed sequences as
// U+FFFD.
std::optional<std::string_view> requestText(const Dictionary& request, const char* key, std::string& repaired) {
  const std::string* raw = request.findString(key);
  if (raw == nullptr) {
    return std::nullopt;
  }
  if (isValidUtf8(*raw)) {
    return std::string_view(*raw);
  }
  repaired = repairUtf8(*raw);
  return std::string_view(repaired);
}

// isHexDigit: 0-9, A-F, a-f, or their fullwidth forms.
bool isHexDigit(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'F') || (c >= U'a' && c <= U'f') ||
         (c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF26) || (c >= 0xFF41 && c <= 0xFF46);
}

void fillDeleteReply(const Dictionary& request, Dictionary& reply, const CommandRunner& run) {
  std::string repairedPem;
  if (!requireProxyCaPem(request, reply, repairedPem)) {
    return;
  }
  std::string repairedSha1;
  std::optional<std::string_view> sha1 = requestText(request, "sha1", repairedSha1);
  if (!sha1) {
    refuse(reply, "missing sha1");
    return;
  }
  const std::u32string upper = sha1->size() <= kMaxFingerprintBytes ? uppercased(decodeUtf8(*sha1)) : std::u32string();
  if (upper.size() != 40 || !std::all_of(upper.begin(), upper.end(), isHexDigit)) {
    refuse(reply, "sha1 is not a 40-char hex fingerprint");
    return;
  }
  handleDelete(encodeUtf8(upper), reply, run);
}

}  // namespace

std::optional<std::string_view> requireProxyCaPem(const Dictionary& request, Dictionary& reply, std::string& repaired) {
  std::optional<std::string_view> pem = requestText(request, "pem", repaired);
  if (!pem) {
    refuse(reply, "missing pem");
    return std::nullopt;
  }
  if (!parseProxyCaCertificate(*pem)) {
    refuse(reply, "certificate is not the Tarvel proxy CA");
    return std::nullopt;
  }
  return pem;
}

void fillReply(const Dictionary& request, Dictionary& reply, const CommandRunner& run) {
  std::string repaired;
  std::optional<std::string_view> verb = requestText(request, "verb", repaired);
  if (!verb) {
    refuse(reply, "missing verb");
  } else if (*verb == "status") {
    reply.setBool("ok", true);
    reply.setInt64("version", HelperConstants::protocolVersion);
  } else if (*verb == "import") {
    std::string repairedPem;
    if (std::optional<std::string_view> pem = requireProxyCaPem(request, reply, repairedPem)) {
      handleImport(*pem, reply, run);
    }
  } else if (*verb == "delete") {
    fillDeleteReply(request, reply, run);
  } else {
    refuse(reply, "unknown verb");
  }
}

void handleMessage(const Dictionary& request, platform::ipc::Connection& peer) {
  std::optional<Dictionary> reply = platform::ipc::createReply(request);
  if (!reply) {
    return;
  }
  fillReply(request, *reply);
  peer.send(*reply);
}

}  // namespace certwarden
