// Interprocess channel: connections between a client and a privileged service, over Unix-domain
// sockets, carrying Dictionary messages.
//
// Each service name has one socket, stateDirectory()/services/<name>.socket. A Listener publishes
// it and hands every accepted client to its event handler as a new Connection. The events of one
// connection reach its handler one at a time, on a thread of that connection; events of different
// connections may be handled at the same time.
//
// A code requirement placed on a connection (setPeerRequirement) is checked against the peer
// process (its pid from the socket's credentials, its executable from /proc) for every message
// received, and before a request with a reply is sent. A message from a peer that fails it never
// reaches the handler; the connection ends with kPeerForbidden, and so does a send that waits for
// a reply. A malformed frame ends the connection that carried it.
#pragma once

#include <sys/types.h>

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

#include "platform/code_identity.hpp"
#include "platform/ipc_dictionary.hpp"
#include "platform/unique_fd.hpp"

namespace certwarden::platform::ipc {

// Descriptions of the error objects this layer produces.
inline constexpr const char* kConnectionInvalid = "Connection invalid";
inline constexpr const char* kConnectionInterrupted = "Connection interrupted";
inline constexpr const char* kPeerForbidden = "Peer Forbidden";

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

    Connection(PrivateTag, std::string serviceName, UniqueFd fd, pid_t peerPid);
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

    bool writeFrame(const Dictionary& message, std::uint64_t id, bool expectsReply);
    bool peerAllowed() const;
    void readLoop();
    void finish(const char* description);

    const std::string serviceName_;
    UniqueFd fd_;
    pid_t peerPid_;
    std::optional<code_identity::CodeRequirement> requirement_;
    EventHandler handler_;

    std::mutex mutex_;
    std::condition_variable repliesChanged_;
    bool activated_ = false;
    bool cancelled_ = false;
    bool ended_ = false;
    std::string endDescription_;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, std::optional<Object>> awaiting_;
    std::mutex writeMutex_;
    std::thread reader_;
    // self_: keeps an active connection alive while its event thread runs, so that an accepted
    // peer needs no owner besides its handler.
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

    void cancel();

private:
    void acceptLoop();

    const std::string serviceName_;
    EventHandler handler_;
    UniqueFd fd_;
    std::thread acceptor_;
};

}  // namespace certwarden::platform::ipc
