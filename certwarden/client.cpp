#include "client.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "json.hpp"
#include "utf8.hpp"

namespace certwarden {

void runClient(const std::string& verb, const std::vector<std::string>& verbArguments) {
  if (verb == "status") {
    clientStatus();
  } else if (verb == "import") {
    clientImport();
  } else if (verb == "delete") {
    clientDelete(verbArguments);
  } else if (verb == "trust-set") {
    clientTrustSettings(false);
  } else if (verb == "trust-remove") {
    clientTrustSettings(true);
  } else if (verb == "sm-status") {
    clientSmStatus();
  } else if (verb == "register") {
    clientRegister();
  } else if (verb == "unregister") {
    clientUnregister();
  } else if (verb == "login-items") {
    clientLoginItems();
  } else {
    printJson({{"ok", false}, {"error", "unknown verb " + repairUtf8(verb)}});
  }
}

std::optional<std::string> readPemFromStdin() {
  std::string bytes;
  std::array<char, 65536> buffer{};
  bool failed = false;
  for (;;) {
    ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      failed = true;
      break;
    }
    if (got == 0) {
      break;
    }
    // Read on to the end, so that the writer is not cut off, but keep no more than one byte
    // beyond the limit.
    bytes.append(buffer.data(), std::min(static_cast<std::size_t>(got), kMaxPemBytes + 1 - bytes.size()));
  }
  if (!failed && bytes.size() > kMaxPemBytes) {
    printJson({{"ok", false}, {"error", std::string(kPemTooLarge)}});
    return std::nullopt;
  }
  if (failed || bytes.empty() || !isValidUtf8(bytes)) {
    printJson({{"ok", false}, {"error", std::string("expected the CA PEM on stdin")}});
    return std::nullopt;
  }
  return bytes;
}

}  // namespace certwarden
