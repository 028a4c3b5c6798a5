#include "platform/ipc.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/files.hpp"
#include "platform/ipc_wire.hpp"

namespace certwarden::platform::ipc {
namespace {

constexpr std::string_view kServicesDirectory = "services";

bool readExact(int fd, std::uint8_t* out, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = ::read(fd, out + done, size - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool writeExact(int fd, const std::uint8_t* bytes, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL: a peer that has gone away must not end this process with SIGPIPE.
        ssize_t wrote = ::send(fd, bytes + done, size - done, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

std::optional<sockaddr_un> socketAddress(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

pid_t peerPidOf(int fd)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        return 0;
    }
    return credentials.pid;
}

}  // namespace

std::string serviceSocketPath(std::string_view serviceName)
{
    return statePath(kServicesDirectory) + "/" + std::string(serviceName) + ".socket";
}

// Connection

std::shared_ptr<Connection> Connection::toPrivilegedService(std::string serviceName)
{
    return std::make_shared<Connection>(PrivateTag{}, std::move(serviceName), UniqueFd(), 0);
}

Connection::Connection(PrivateTag, std::string serviceName, UniqueFd fd, pid_t peerPid)
    : serviceName_(std::move(serviceName)), fd_(std::move(fd)), peerPid_(peerPid)
{
}

Connection::~Connection()
{
    if (reader_.joinable()) {
        if (reader_.get_id() == std::this_thread::get_id()) {
            reader_.detach();  // the event thread let go of the last reference and is ending
        } else {
            ::shutdown(fd_.get(), SHUT_RDWR);
            reader_.join();
        }
    }
}

int Connection::setPeerRequirement(std::string_view requirement)
{
    std::optional<code_identity::CodeRequirement> compiled = code_identity::compileRequirement(requirement);
    if (!compiled) {
        return EINVAL;
    }
    requirement_ = std::move(compiled);
    return 0;
}

void Connection::setEventHandler(EventHandler handler)
{
    handler_ = std::move(handler);
}

void Connection::activate()
{
    std::lock_guard lock(mutex_);
    if (activated_) {
        return;
    }
    activated_ = true;
    if (!fd_) {
        std::optional<sockaddr_un> address = socketAddress(serviceSocketPath(serviceName_));
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!address || !fd ||
            ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
            ended_ = true;
            endDescription_ = kConnectionInvalid;
            return;
        }
        fd_ = std::move(fd);
        peerPid_ = peerPidOf(fd_.get());
    }
    self_ = shared_from_this();
    reader_ = std::thread([this] { readLoop(); });
}

void Connection::cancel()
{
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    if (fd_) {
        ::shutdown(fd_.get(), SHUT_RDWR);
    }
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) {
        reader_.join();
    }
}

bool Connection::peerAllowed() const
{
    return !requirement_ || code_identity::processSatisfies(peerPid_, *requirement_);
}

bool Connection::writeFrame(const Dictionary& message, std::uint64_t id, bool expectsReply)
{
    std::vector<std::uint8_t> frame = encodeFrame(WireMessage{id, message.replyTo_, expectsReply, message.entries_});
    std::lock_guard lock(writeMutex_);
    return writeExact(fd_.get(), frame.data(), frame.size());
}

void Connection::send(const Dictionary& message)
{
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (!activated_ || ended_) {
            return;
        }
        id = nextId_++;
    }
    writeFrame(message, id, false);
}

Object Connection::sendWithReplySync(const Dictionary& message)
{
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (!activated_ || ended_) {
            return Error{ended_ ? endDescription_ : kConnectionInvalid};
        }
        id = nextId_++;
        awaiting_.emplace(id, std::nullopt);
    }
    if (!peerAllowed()) {
        std::lock_guard lock(mutex_);
        awaiting_.erase(id);
        return Error{kPeerForbidden};
    }
    if (!writeFrame(message, id, true)) {
        // The event thread sees the same broken socket and answers the wait below.
        ::shutdown(fd_.get(), SHUT_RDWR);
    }
    std::unique_lock lock(mutex_);
    repliesChanged_.wait(lock, [&] { return awaiting_.at(id).has_value(); });
    Object reply = std::move(*awaiting_.at(id));
    awaiting_.erase(id);
    return reply;
}

void Connection::readLoop()
{
    const char* why = kConnectionInterrupted;
    for (;;) {
        std::array<std::uint8_t, kLengthBytes> prefix{};
        if (!readExact(fd_.get(), prefix.data(), prefix.size())) {
            break;
        }
        const std::uint32_t length = decodeLength(prefix);
        if (length > kMaxBodyBytes) {
            why = kConnectionInvalid;
            break;
        }
        std::vector<std::uint8_t> body(length);
        if (!readExact(fd_.get(), body.data(), body.size())) {
            break;
        }
        std::optional<WireMessage> message = decodeBody(body);
        if (!message) {
            why = kConnectionInvalid;
            break;
        }
        if (!peerAllowed()) {
            why = kPeerForbidden;
            break;
        }
        if (message->inReplyTo != 0) {
            std::lock_guard lock(mutex_);
            auto waiter = awaiting_.find(message->inReplyTo);
            if (waiter != awaiting_.end() && !waiter->second) {
                waiter->second.emplace(std::in_place_type<Dictionary>, std::move(message->entries));
                repliesChanged_.notify_all();
            }
            continue;
        }
        Object event(std::in_place_type<Dictionary>, std::move(message->entries));
        std::get<Dictionary>(event).awaitingReply_ = message->expectsReply ? message->id : 0;
        if (handler_) {
            handler_(event);
        }
    }
    finish(why);
}

void Connection::finish(const char* description)
{
    ::shutdown(fd_.get(), SHUT_RDWR);
    EventHandler handler;
    std::shared_ptr<Connection> self;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) {
            description = kConnectionInvalid;
        }
        ended_ = true;
        endDescription_ = description;
        for (auto& [id, reply] : awaiting_) {
            if (!reply) {
                reply = Object(Error{endDescription_});
            }
        }
        handler = std::move(handler_);
        handler_ = nullptr;
        self = std::move(self_);
    }
    repliesChanged_.notify_all();
    if (handler) {
        handler(Error{description});
    }
    // The handler may hold this connection; it goes first, the event thread's own hold last.
    handler = nullptr;
    self.reset();
}

// Listener

std::shared_ptr<Listener> Listener::forService(std::string serviceName)
{
    return std::make_shared<Listener>(PrivateTag{}, std::move(serviceName));
}

Listener::Listener(PrivateTag, std::string serviceName) : serviceName_(std::move(serviceName)) {}

Listener::~Listener()
{
    cancel();
}

void Listener::setEventHandler(EventHandler handler)
{
    handler_ = std::move(handler);
}

void Listener::activate()
{
    const std::string path = serviceSocketPath(serviceName_);
    std::optional<sockaddr_un> address = socketAddress(path);
    std::error_code error = files::createDirectories(statePath(kServicesDirectory), 0755);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!error && address && fd) {
        ::unlink(path.c_str());  // a socket left by an earlier run of the service
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
            ::chmod(path.c_str(), 0666) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
            error = {errno, std::generic_category()};
        }
    } else if (!error) {
        error = address ? std::error_code(errno, std::generic_category())
                        : std::make_error_code(std::errc::filename_too_long);
    }
    if (error) {
        if (handler_) {
            handler_(Error{"cannot publish " + serviceName_ + ": " + error.message()});
        }
        return;
    }
    fd_ = std::move(fd);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

void Listener::cancel()
{
    if (fd_) {
        ::shutdown(fd_.get(), SHUT_RDWR);
    }
    if (acceptor_.joinable() && acceptor_.get_id() != std::this_thread::get_id()) {
        acceptor_.join();
    }
}

void Listener::acceptLoop()
{
    for (;;) {
        UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            return;  // shut down by cancel()
        }
        const pid_t pid = peerPidOf(client.get());
        auto connection = std::make_shared<Connection>(Connection::PrivateTag{}, serviceName_, std::move(client), pid);
        if (handler_) {
            handler_(Object(std::move(connection)));
        }
    }
}

}  // namespace certwarden::platform::ipc
