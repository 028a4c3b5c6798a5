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

// requestText: a string of the request as text; ill-formed UTF-8 becomes U+FFFD.
std::optional<std::string> requestText(const Dictionary& request, const char* key) {
  std::optional<std::string> raw = request.getString(key);
  if (!raw) {
    return std::nullopt;
  }
  return repairUtf8(*raw);
}

// isHexDigit: 0-9, A-F, a-f, or their fullwidth forms.
bool isHexDigit(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'F') || (c >= U'a' && c <= U'f') ||
         (c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF26) || (c >= 0xFF41 && c <= 0xFF46);
}

void fillDeleteReply(const Dictionary& request, Dictionary& reply, const CommandRunner& run) {
  if (!requireProxyCaPem(request, reply)) {
    return;
  }
  std::optional<std::string> sha1 = requestText(request, "sha1");
  if (!sha1) {
    refuse(reply, "missing sha1");
    return;
  }
  const std::u32string upper = uppercased(decodeUtf8(*sha1));
  if (upper.size() != 40 || !std::all_of(upper.begin(), upper.end(), isHexDigit)) {
    refuse(reply, "sha1 is not a 40-char hex fingerprint");
    return;
  }
  handleDelete(encodeUtf8(upper), reply, run);
}

}  // namespace

std::optional<std::string> requireProxyCaPem(const Dictionary& request, Dictionary& reply) {
  std::optional<std::string> pem = requestText(request, "pem");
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
  std::optional<std::string> verb = requestText(request, "verb");
  if (!verb) {
    refuse(reply, "missing verb");
  } else if (*verb == "status") {
    reply.setBool("ok", true);
    reply.setInt64("version", HelperConstants::protocolVersion);
  } else if (*verb == "import") {
    if (std::optional<std::string> pem = requireProxyCaPem(request, reply)) {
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
