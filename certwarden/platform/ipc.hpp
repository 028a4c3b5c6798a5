// Interprocess channel: connections between a client and a privileged service, over Unix-domain
// sockets, carrying Dictionary messages.
//
// Each service name has one socket, stateDirectory()/services/<name>.socket. A Listener publishes
// it and hands every accepted client to its event handler as a new Connection. The events of one
// connection reach its handler one at a time; events of different connections may be handled at
// the same time. A client connection reads on a thread of its own. A service reads all of its
// accepted connections on one thread without blocking (service_loop_linux.hpp) and starts a
// thread only to hand a complete message to a handler; its last event (an Error) reaches the
// handler on the reading thread, which the handler must not hold up.
//
// A service speaks first: once it has accepted a client it sends kReadyByte, and a client sends
// nothing before it has received that byte.
//
// A code requirement placed on a connection (setPeerRequirement) binds it to the peer process:
// the process that connected (or accepted), pinned by a pidfd when the connection starts, whose
// code must meet the requirement (code_identity.hpp). Every piece of data received must carry
// that process's kernel-verified credentials while it still runs, so a socket handed to another
// process, or kept after the peer ended and its pid went to another, speaks for no one.
//  - A service checks the client when it activates the accepted connection, before the client
//    costs it a buffer, and refuses one that has sent anything before being accepted (it could
//    have done so before an exec), and one that lives in another pid or user namespace than the
//    service: there a process may hold the capabilities that let it write any pid of that
//    namespace into its credentials. It checks the client's code again for every message. A
//    client that this service may not inspect is accepted only when it runs as root.
//  - A client checks the service when it connects; when it may not inspect the service's process
//    (a service of another user), it relies on where the service is published
//    (installedServiceSatisfies in socket_peer_linux.hpp).
// A message from a peer that fails never reaches the handler; the connection ends with
// kPeerForbidden, and so does a send that waits for a reply. A malformed frame ends the
// connection that carried it.
//
// What a service's clients may hold, per user and in all, is bounded (user_limits.hpp): a
// connection over its user's bound is closed as it is accepted. A message that has begun must be
// complete within kMessageDeadline, else its connection ends; a connection that waits between
// messages is never ended for it. A reply that the peer does not take within kMessageDeadline
// ends the connection too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "platform/code_identity.hpp"
#include "platform/ipc_dictionary.hpp"
#include "platform/unique_fd.hpp"
#include "platform/user_limits.hpp"

namespace certwarden::platform::ipc {

// Descriptions of the error objects this layer produces.
inline constexpr const char* kConnectionInvalid = "Connection invalid";
inline constexpr const char* kConnectionInterrupted = "Connection interrupted";
inline constexpr const char* kPeerForbidden = "Peer Forbidden";

inline constexpr unsigned char kReadyByte = 0x06;
// kMessageDeadline: how long a begun message may take to arrive whole, and a reply to be taken.
// A client writes its whole request at once; the slowest machine moves the largest in far less.
inline constexpr std::chrono::milliseconds kMessageDeadline{5000};

struct PeerProcess;
struct Received;
class ServiceLoop;

// Error: an error object; its description is optional, as on every error object.
struct Error {
  std::optional<std::string> description;
};

// Object: what an event handler receives and what a synchronous send gives back.
using Object = std::variant<Dictionary, Error, std::shared_ptr<Connection>>;
using EventHandler = std::function<void(const Object&)>;

// serviceSocketPath: where the socket of `serviceName` lives.
std::string serviceSocketPath(std::string_view serviceName);

class Connection : public std::enable_shared_from_this<Connection> {
  struct PrivateTag {};

 public:
  // toPrivilegedService: a client connection to the service; it connects on activate().
  static std::shared_ptr<Connection> toPrivilegedService(std::string serviceName);

  // Connection: an accepted connection of `loop`, holding `slot` of its user.
  Connection(PrivateTag, std::string serviceName, UniqueFd fd, UserLimits::Slot slot, std::weak_ptr<ServiceLoop> loop);
  // Connection: a client connection, not yet connected.
  Connection(PrivateTag, std::string serviceName);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // setPeerRequirement: 0 when the requirement is in place, EINVAL when its text cannot be
  // compiled. To be called before activate().
  int setPeerRequirement(std::string_view requirement);

  // setEventHandler: to be called before activate(). After its last event (an Error), the
  // connection lets the handler go.
  void setEventHandler(EventHandler handler);

  // activate: connects (client side) and starts delivering events.
  void activate();

  // cancel: closes the connection. Called from another thread, it returns once the connection's
  // event thread has ended.
  void cancel();

  // send: sends `message` without waiting; a reply made by createReply goes to its request.
  // A failure to send is dropped.
  void send(const Dictionary& message);

  // sendWithReplySync: sends `message` and waits for its reply: the peer's reply Dictionary or an
  // Error when none can come.
  Object sendWithReplySync(const Dictionary& message);

 private:
  friend class Listener;
  friend class ServiceLoop;

  enum class Read { ok, ended, forbidden };

  const char* startAccepted();
  const char* startClient();
  bool startReader();
  bool waitUntilReady();
  bool writeFrame(const Dictionary& message, std::uint64_t id, bool expectsReply);
  Read receiveExact(std::uint8_t* out, std::size_t size);
  bool messageAllowed() const;
  bool fromPeer(const Received& received) const;
  const char* deliverFrame(std::vector<std::uint8_t> body);
  void readLoop();
  const char* readFrames();
  void finish(const char* description);

  const std::string serviceName_;
  const bool accepted_;
  UniqueFd fd_;
  std::optional<code_identity::CodeRequirement> requirement_;
  // peer_: the process bound to this connection when a requirement is placed; else empty.
  std::unique_ptr<PeerProcess> peer_;
  // peerInspected_: whether the peer's code was read from its process (and is read again for
  // every message), rather than vouched for in another way.
  bool peerInspected_ = false;
  // peerForbidden_: a client's verdict on its service, given to every send that waits.
  bool peerForbidden_ = false;
  // slot_: the place of an accepted connection among its user's (user_limits.hpp), held for the
  // connection's whole life; empty on the client side.
  std::optional<UserLimits::Slot> slot_;
  // loop_: the loop that reads an accepted connection once it is activated.
  std::weak_ptr<ServiceLoop> loop_;
  EventHandler handler_;

  std::mutex mutex_;
  std::condition_variable repliesChanged_;
  bool activated_ = false;
  bool ready_ = false;
  bool cancelled_ = false;
  bool ended_ = false;
  std::string endDescription_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, std::optional<Object>> awaiting_;
  std::mutex writeMutex_;
  // reader_: a client connection's event thread.
  std::thread reader_;
  // self_: keeps an active client connection alive while its event thread runs (the loop holds
  // an accepted one), so that it needs no owner besides its handler.
  std::shared_ptr<Connection> self_;
};

class Listener {
  struct PrivateTag {};

 public:
  static std::shared_ptr<Listener> forService(std::string serviceName);

  Listener(PrivateTag, std::string serviceName);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // setEventHandler: receives each accepted client as a Connection that is not yet activated,
  // or an Error when the service cannot be published. To be called before activate().
  void setEventHandler(EventHandler handler);

  // activate: publishes the socket and starts accepting clients.
  void activate();

  // cancel: stops accepting and ends every accepted connection. Not to be called from a handler.
  void cancel();

 private:
  const std::string serviceName_;
  EventHandler handler_;
  std::shared_ptr<ServiceLoop> loop_;
};

}  // namespace certwarden::platform::ipc
