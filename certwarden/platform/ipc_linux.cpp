#include "platform/ipc.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <new>
#include <system_error>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/files.hpp"
#include "platform/ipc_wire.hpp"
#include "platform/service_loop_linux.hpp"
#include "platform/socket_peer_linux.hpp"

namespace certwarden::platform::ipc {
namespace {

constexpr std::string_view kServicesDirectory = "services";

// writeExact: writes all of `bytes`; false when the socket fails or, on a non-blocking socket
// (a service's), the peer takes none of them for kMessageDeadline.
bool writeExact(int fd, const std::uint8_t* bytes, std::size_t size) {
  std::size_t done = 0;
  auto deadline = std::chrono::steady_clock::now() + kMessageDeadline;
  while (done < size) {
    // MSG_NOSIGNAL: a peer that has gone away must not end this process with SIGPIPE.
    ssize_t wrote = ::send(fd, bytes + done, size - done, MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd entry{fd, POLLOUT, 0};
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) < 0) {
        return false;
      }
      continue;
    }
    if (wrote <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(wrote);
    deadline = std::chrono::steady_clock::now() + kMessageDeadline;
  }
  return true;
}

std::optional<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return std::nullopt;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// startThread: `thread` running `body`, or false when no thread can be had (the process is at
// its limit of threads or of memory).
bool startThread(std::thread& thread, std::function<void()> body) noexcept {
  try {
    thread = std::thread(std::move(body));
    return true;
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// kReadChunk: how much of a body is read, and allocated, at a time.
constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

std::string serviceSocketPath(std::string_view serviceName) {
  return statePath(kServicesDirectory) + "/" + std::string(serviceName) + ".socket";
}

// Connection

std::shared_ptr<Connection> Connection::toPrivilegedService(std::string serviceName) {
  return std::make_shared<Connection>(PrivateTag{}, std::move(serviceName));
}

Connection::Connection(PrivateTag, std::string serviceName, UniqueFd fd, UserLimits::Slot slot,
                       std::weak_ptr<ServiceLoop> loop)
    : serviceName_(std::move(serviceName)),
      accepted_(true),
      fd_(std::move(fd)),
      slot_(std::move(slot)),
      loop_(std::move(loop)) {}

Connection::Connection(PrivateTag, std::string serviceName) : serviceName_(std::move(serviceName)), accepted_(false) {}

Connection::~Connection() {
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();  // the event thread let go of the last reference and is ending
    } else {
      ::shutdown(fd_.get(), SHUT_RDWR);
      reader_.join();
    }
  }
}

int Connection::setPeerRequirement(std::string_view requirement) {
  std::optional<code_identity::CodeRequirement> compiled = code_identity::compileRequirement(requirement);
  if (!compiled) {
    return EINVAL;
  }
  requirement_ = std::move(compiled);
  return 0;
}

void Connection::setEventHandler(EventHandler handler) { handler_ = std::move(handler); }

void Connection::activate() {
  {
    std::lock_guard lock(mutex_);
    if (activated_) {
      return;
    }
    activated_ = true;
  }
  const char* failure = accepted_ ? startAccepted() : startClient();
  if (failure == nullptr && accepted_) {
    if (std::shared_ptr<ServiceLoop> loop = loop_.lock()) {
      loop->adopt(shared_from_this());
      return;
    }
    failure = kConnectionInterrupted;
  } else if (failure == nullptr) {
    self_ = shared_from_this();
    if (startReader()) {
      return;
    }
    self_.reset();
    failure = kConnectionInterrupted;
  }
  // Ended before its event thread started: the last event is delivered here.
  EventHandler handler;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    endDescription_ = failure;
    handler = std::move(handler_);
    handler_ = nullptr;
  }
  if (fd_) {
    ::shutdown(fd_.get(), SHUT_RDWR);
  }
  if (accepted_ && handler) {
    handler(Error{failure});
  }
}

// startAccepted: checks the client and tells it that it is accepted; the reason it is not
// otherwise. Runs on the listener's thread, so that a client that fails costs no more than this.
// A peer in another pid or user namespace is refused whatever its code: whoever made that
// namespace may hold the capabilities there that let it name any of its pids as a sender, so
// the kernel's word about who sent a message would not be the kernel's alone.
const char* Connection::startAccepted() {
  if (!enableSenderCredentials(fd_.get())) {
    return kConnectionInterrupted;
  }
  if (requirement_) {
    std::optional<PeerProcess> peer = peerProcessOf(fd_.get());
    if (!peer) {
      return kPeerForbidden;
    }
    const Namespaces namespaces = peerNamespaces(*peer);
    const code_identity::CodeCheck check =
        namespaces == Namespaces::other
            ? code_identity::CodeCheck::refused
            : code_identity::processSatisfies(peer->pid, peer->pidfd.get(), ::geteuid(), *requirement_);
    // Root may read and write this process at will: refusing it would guard nothing.
    const bool allowed = (check == code_identity::CodeCheck::satisfied && namespaces == Namespaces::shared) ||
                         (check == code_identity::CodeCheck::cannotInspect && peer->uid == 0);
    // Bytes sent before this check may come from code that the peer ran before an exec.
    if (!allowed || hasQueuedInput(fd_.get())) {
      return kPeerForbidden;
    }
    peerInspected_ = check == code_identity::CodeCheck::satisfied;
    peer_ = std::make_unique<PeerProcess>(std::move(*peer));
  }
  const std::uint8_t ready = kReadyByte;
  if (!writeExact(fd_.get(), &ready, 1)) {
    return kConnectionInterrupted;
  }
  std::lock_guard lock(mutex_);
  ready_ = true;
  return nullptr;
}

// startClient: connects and, under a requirement, checks the service; the reason it cannot
// connect otherwise. A service that fails the check leaves the connection open but forbidden.
const char* Connection::startClient() {
  const std::string path = serviceSocketPath(serviceName_);
  std::optional<sockaddr_un> address = socketAddress(path);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!address || !fd || !enableSenderCredentials(fd.get()) ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return kConnectionInvalid;
  }
  fd_ = std::move(fd);
  if (requirement_) {
    std::optional<PeerProcess> peer = peerProcessOf(fd_.get());
    code_identity::CodeCheck check = code_identity::CodeCheck::refused;
    if (peer) {
      check = code_identity::processSatisfies(peer->pid, peer->pidfd.get(), peer->uid, *requirement_);
    }
    peerInspected_ = check == code_identity::CodeCheck::satisfied;
    peerForbidden_ = !peerInspected_ && !(check == code_identity::CodeCheck::cannotInspect &&
                                          installedServiceSatisfies(path, peer->uid, *requirement_));
    if (peer) {
      peer_ = std::make_unique<PeerProcess>(std::move(*peer));
    }
  }
  return nullptr;
}

bool Connection::startReader() {
  return startThread(reader_, [this] { readLoop(); });
}

void Connection::cancel() {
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

bool Connection::messageAllowed() const {
  if (!requirement_ || !accepted_ || !peerInspected_) {
    return true;  // a client checks its service once; every byte is still bound to it
  }
  return code_identity::processSatisfies(peer_->pid, peer_->pidfd.get(), ::geteuid(), *requirement_) ==
         code_identity::CodeCheck::satisfied;
}

bool Connection::writeFrame(const Dictionary& message, std::uint64_t id, bool expectsReply) {
  std::vector<std::uint8_t> frame = encodeFrame(WireMessage{id, message.replyTo_, expectsReply, message.entries_});
  std::lock_guard lock(writeMutex_);
  return writeExact(fd_.get(), frame.data(), frame.size());
}

bool Connection::waitUntilReady() {
  std::unique_lock lock(mutex_);
  repliesChanged_.wait(lock, [&] { return ready_ || ended_; });
  return ready_ && !ended_;
}

void Connection::send(const Dictionary& message) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (!activated_ || ended_) {
      return;
    }
    id = nextId_++;
  }
  if (!peerForbidden_ && waitUntilReady() && !writeFrame(message, id, false) && accepted_) {
    // A peer that does not take its reply is ended; its reading loop sees the socket closed.
    ::shutdown(fd_.get(), SHUT_RDWR);
  }
}

Object Connection::sendWithReplySync(const Dictionary& message) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (!activated_ || ended_) {
      // A service found wrong at connect time is the answer, also once it has hung up.
      return Error{peerForbidden_ ? kPeerForbidden : ended_ ? endDescription_ : kConnectionInvalid};
    }
    if (peerForbidden_) {
      return Error{kPeerForbidden};
    }
    id = nextId_++;
    awaiting_.emplace(id, std::nullopt);
  }
  if (waitUntilReady() && !writeFrame(message, id, true)) {
    // The event thread sees the same broken socket and answers the wait below.
    ::shutdown(fd_.get(), SHUT_RDWR);
  }
  std::unique_lock lock(mutex_);
  repliesChanged_.wait(lock, [&] { return awaiting_.at(id).has_value(); });
  Object reply = std::move(*awaiting_.at(id));
  awaiting_.erase(id);
  return reply;
}

Connection::Read Connection::receiveExact(std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const Received got = receive(fd_.get(), out + done, size - done);
    if (got.size <= 0) {
      return Read::ended;
    }
    if (!fromPeer(got)) {
      return Read::forbidden;
    }
    done += static_cast<std::size_t>(got.size);
  }
  return Read::ok;
}

// fromPeer: whether bytes received came from the bound peer while it still runs (always, when
// no peer is bound).
bool Connection::fromPeer(const Received& received) const {
  return !peer_ || (received.sender == peer_->pid && peer_->running());
}

void Connection::readLoop() {
  const char* why = nullptr;
  if (!accepted_) {
    std::uint8_t ready = 0;
    const Read read = receiveExact(&ready, 1);
    if (read != Read::ok) {
      why = read == Read::forbidden ? kPeerForbidden : kConnectionInterrupted;
    } else if (ready != kReadyByte) {
      why = kConnectionInvalid;
    } else {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    repliesChanged_.notify_all();
  }
  finish(why != nullptr ? why : readFrames());
}

// readFrames: delivers the frames received until the connection ends; why it ended.
const char* Connection::readFrames() {
  for (;;) {
    std::array<std::uint8_t, kLengthBytes> prefix{};
    Read read = receiveExact(prefix.data(), prefix.size());
    if (read != Read::ok) {
      return read == Read::forbidden ? kPeerForbidden : kConnectionInterrupted;
    }
    const std::uint32_t length = decodeLength(prefix);
    if (length > kMaxBodyBytes) {
      return kConnectionInvalid;
    }
    std::vector<std::uint8_t> body;
    while (read == Read::ok && body.size() < length) {
      const std::size_t start = body.size();
      body.resize(start + std::min<std::size_t>(kReadChunk, length - start));
      read = receiveExact(body.data() + start, body.size() - start);
    }
    if (read != Read::ok) {
      return read == Read::forbidden ? kPeerForbidden : kConnectionInterrupted;
    }
    if (const char* endReason = deliverFrame(std::move(body))) {
      return endReason;
    }
  }
}

// deliverFrame: decodes one complete body and hands its message to the waiting sender or the
// handler; the reason to end the connection, or null. The body is freed before the handler
// runs: the message's entries hold its strings from then on.
const char* Connection::deliverFrame(std::vector<std::uint8_t> body) {
  std::optional<WireMessage> message = decodeBody(body);
  body = {};
  if (!message) {
    return kConnectionInvalid;
  }
  if (!messageAllowed()) {
    return kPeerForbidden;
  }
  if (message->inReplyTo != 0) {
    std::lock_guard lock(mutex_);
    auto waiter = awaiting_.find(message->inReplyTo);
    if (waiter != awaiting_.end() && !waiter->second) {
      waiter->second.emplace(std::in_place_type<Dictionary>, std::move(message->entries));
      repliesChanged_.notify_all();
    }
    return nullptr;
  }
  Object event(std::in_place_type<Dictionary>, std::move(message->entries));
  std::get<Dictionary>(event).awaitingReply_ = message->expectsReply ? message->id : 0;
  if (handler_) {
    handler_(event);
  }
  return nullptr;
}

void Connection::finish(const char* description) {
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

std::shared_ptr<Listener> Listener::forService(std::string serviceName) {
  return std::make_shared<Listener>(PrivateTag{}, std::move(serviceName));
}

Listener::Listener(PrivateTag, std::string serviceName) : serviceName_(std::move(serviceName)) {}

Listener::~Listener() { cancel(); }

void Listener::setEventHandler(EventHandler handler) { handler_ = std::move(handler); }

void Listener::activate() {
  const std::string path = serviceSocketPath(serviceName_);
  std::optional<sockaddr_un> address = socketAddress(path);
  std::error_code error = files::createDirectories(statePath(kServicesDirectory), 0755);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!error && address && fd) {
    ::unlink(path.c_str());  // a socket left by an earlier run of the service
    if (!enableSenderCredentials(fd.get()) ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
      error = {errno, std::generic_category()};
    }
    // Clients that may not inspect this process learn its executable from here; a service
    // whose link cannot be made still serves those that may.
    publishInstalledExecutable(path);
  } else if (!error) {
    error =
        address ? std::error_code(errno, std::generic_category()) : std::make_error_code(std::errc::filename_too_long);
  }
  if (error) {
    if (handler_) {
      handler_(Error{"cannot publish " + serviceName_ + ": " + error.message()});
    }
    return;
  }
  loop_ = ServiceLoop::start(serviceName_, std::move(fd), handler_);
  if (!loop_ && handler_) {
    handler_(Error{"cannot publish " + serviceName_ + ": no thread"});
  }
}

void Listener::cancel() {
  if (loop_) {
    loop_->stop();
  }
}

}  // namespace certwarden::platform::ipc
