// The client verbs that the daemon carries out: "status", "import" and "delete". Each opens one
// connection, sends one request, waits for its reply without a time limit of its own, and
// cancels the connection.
#include <string>
#include <vector>

#include "client.hpp"
#include "constants.hpp"
#include "identity.hpp"
#include "json.hpp"
#include "utf8.hpp"

namespace certwarden {
namespace {

namespace ipc = platform::ipc;

// connect: a connection to the daemon. It carries the same-team requirement when this program
// has a team identifier, and none otherwise (the daemon still checks this program).
std::shared_ptr<ipc::Connection> connect() {
  auto connection = ipc::Connection::toPrivilegedService(std::string(HelperConstants::machServiceName));
  if (std::optional<std::string> team = selfTeamIdentifier()) {
    connection->setPeerRequirement(peerRequirement(*team));
  }
  connection->setEventHandler([](const ipc::Object&) {});
  connection->activate();
  return connection;
}

ipc::Object exchange(const ipc::Dictionary& request) {
  std::shared_ptr<ipc::Connection> connection = connect();
  ipc::Object reply = connection->sendWithReplySync(request);
  connection->cancel();
  return reply;
}

// replyText: a string of the reply as text; ill-formed UTF-8 becomes U+FFFD.
std::string replyText(const ipc::Dictionary& reply, const char* key) {
  return repairUtf8(reply.getString(key).value_or(""));
}

void printDaemonCommandReply(const ipc::Object& reply) {
  if (std::optional<std::string> error = replyError(reply)) {
    printJson({{"ok", false}, {"error", *error}});
    return;
  }
  const auto& dictionary = std::get<ipc::Dictionary>(reply);
  printJson({{"ok", true}, {"code", dictionary.getInt64("code")}, {"stderr", replyText(dictionary, "stderr")}});
}

}  // namespace

std::optional<std::string> replyError(const ipc::Object& reply) {
  if (const auto* error = std::get_if<ipc::Error>(&reply)) {
    return error->description ? repairUtf8(*error->description) : "helper unreachable";
  }
  const auto* dictionary = std::get_if<ipc::Dictionary>(&reply);
  if (dictionary == nullptr) {
    return "unexpected reply type";
  }
  if (dictionary->getBool("ok")) {
    return std::nullopt;
  }
  std::optional<std::string> error = dictionary->getString("error");
  return error ? repairUtf8(*error) : "helper refused";
}

void clientStatus() {
  ipc::Dictionary request;
  request.setString("verb", "status");
  const ipc::Object reply = exchange(request);
  if (std::optional<std::string> error = replyError(reply)) {
    printJson({{"available", false}, {"reason", *error}});
    return;
  }
  printJson({{"available", true}, {"version", std::get<ipc::Dictionary>(reply).getInt64("version")}});
}

void clientImport() {
  std::optional<std::string> pem = readPemFromStdin();
  if (!pem) {
    return;
  }
  ipc::Dictionary request;
  request.setString("verb", "import");
  request.setString("pem", *pem);
  printDaemonCommandReply(exchange(request));
}

void clientDelete(const std::vector<std::string>& verbArguments) {
  if (verbArguments.empty()) {
    printJson({{"ok", false}, {"error", std::string("expected the SHA-1 fingerprint as the argument")}});
    return;
  }
  const std::string& sha1 = verbArguments.front();
  std::optional<std::string> pem = readPemFromStdin();
  if (!pem) {
    return;
  }
  ipc::Dictionary request;
  request.setString("verb", "delete");
  request.setString("pem", *pem);
  request.setString("sha1", sha1);
  printDaemonCommandReply(exchange(request));
}

}  // namespace certwarden
