// certwarden's command-line client: one verb per run, one JSON line on standard output.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/ipc.hpp"

namespace certwarden {

// arguments: the process arguments (program path, then the verb, then the verb's arguments);
// set once, first thing in main.
extern std::vector<std::string> arguments;

// runClient: runs `verb` with the arguments after it and prints its one line. Verbs, tried in
// this order: "status", "import", "delete", "trust-set", "trust-remove", "sm-status",
// "register", "unregister", "login-items"; any other prints "unknown verb <verb>".
void runClient(const std::string& verb, const std::vector<std::string>& verbArguments);

// readPemFromStdin: the PEM input rule. Reads standard input to its end and gives it as text;
// when it cannot be read, is empty or is not UTF-8, prints "expected the CA PEM on stdin" and
// gives none.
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
