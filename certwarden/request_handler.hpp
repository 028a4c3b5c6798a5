// The daemon's handling of one request dictionary: protocol version 1.
//
// Requests: {"verb":"status"}, {"verb":"import","pem":...}, {"verb":"delete","pem":...,
// "sha1":...}. Replies carry "ok" and either "error" or the verb's results ("version", or
// "code" and "stderr"); an "import" whose temporary file cannot be prepared gets an empty reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "command.hpp"
#include "platform/ipc.hpp"

namespace certwarden {

// handleMessage: answers `request` on `peer`, unless its sender expects no reply.
void handleMessage(const platform::ipc::Dictionary& request, platform::ipc::Connection& peer);

// fillReply: writes the answer to `request` into `reply`, running the keychain commands through
// `run`.
void fillReply(const platform::ipc::Dictionary& request, platform::ipc::Dictionary& reply,
               const CommandRunner& run = runCommand);

// requireProxyCaPem: the request's "pem" when it is the proxy CA; otherwise none, after writing
// "ok" false and the reason into `reply`. The text is a view of the request's own string, or of
// `repaired` when that string is not well-formed UTF-8 (the request may be as large as the
// channel allows, so the text is copied only when it must change).
std::optional<std::string_view> requireProxyCaPem(const platform::ipc::Dictionary& request,
                                                  platform::ipc::Dictionary& reply, std::string& repaired);

}  // namespace certwarden
