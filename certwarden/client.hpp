// certwarden's command-line client: one verb per run, one JSON line on standard output.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/ipc.hpp"

namespace certwarden {

// runClient: runs `verb` with the arguments after it and prints its one line. Verbs, tried in
// this order: "status", "import", "delete", "trust-set", "trust-remove", "sm-status",
// "register", "unregister", "login-items"; any other prints "unknown verb <verb>", with each
// ill-formed UTF-8 sequence of the verb shown as U+FFFD.
void runClient(const std::string& verb, const std::vector<std::string>& verbArguments);

// kMaxPemBytes: the largest PEM the client carries to the daemon (4 MiB), well below the
// channel's message limit; a proxy CA is a few kilobytes.
inline constexpr std::size_t kMaxPemBytes = std::size_t{4} << 20;
inline constexpr const char* kPemTooLarge = "the CA PEM on stdin is larger than 4 MiB";

// readPemFromStdin: the PEM input rule. Reads standard input to its end and gives it as text;
// when it cannot be read, is empty or is not UTF-8, prints "expected the CA PEM on stdin", and
// when it holds more than kMaxPemBytes, kPemTooLarge; then gives none.
std::optional<std::string> readPemFromStdin();

// Daemon-backed verbs.
void clientStatus();
void clientImport();
void clientDelete(const std::vector<std::string>& verbArguments);

// Verbs done in the client's own process.
void clientTrustSettings(bool remove);
void clientSmStatus();
void clientRegister();
void clientUnregister();
void clientLoginItems();

// replyError: none when `reply` is a dictionary whose "ok" is true; else why not.
std::optional<std::string> replyError(const platform::ipc::Object& reply);

}  // namespace certwarden
