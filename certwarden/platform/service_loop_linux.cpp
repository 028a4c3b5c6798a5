#include "platform/service_loop_linux.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <system_error>

#include "platform/socket_peer_linux.hpp"

namespace certwarden::platform::ipc {
namespace {

// kAcceptBatch: clients accepted per turn, so that reading served connections is not held up
// by a flood of new ones.
constexpr int kAcceptBatch = 64;
// kAcceptPause: how long accepting rests when the process is out of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptPause{10};
// kReadChunk: the most read from one connection per turn, and by which its buffer grows.
constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

struct ServiceLoop::Served {
  enum class Phase { idle, prefix, waiting, body, handling };

  std::shared_ptr<Connection> connection;
  uid_t uid = 0;
  Phase phase = Phase::idle;
  std::array<std::uint8_t, kLengthBytes> prefix{};
  std::size_t prefixBytes = 0;     // < kLengthBytes
  std::uint32_t length = 0;        // the body's announced length, once the prefix is complete
  std::size_t reserved = 0;        // taken from the user's budget: `length` from body to handling
  std::vector<std::uint8_t> body;  // size() <= length; bytes [0, bodyBytes) have arrived
  std::size_t bodyBytes = 0;
  Clock::time_point deadline;  // phases prefix and body
  std::thread handler;         // phase handling; joined once it has reported back
};

std::shared_ptr<ServiceLoop> ServiceLoop::start(std::string serviceName, UniqueFd listening,
                                                EventHandler onConnection) {
  auto loop = std::make_shared<ServiceLoop>(std::move(serviceName), std::move(listening), std::move(onConnection));
  if (!loop->epoll_ || !loop->wake_ || !loop->watch(loop->listening_.get()) || !loop->watch(loop->wake_.get())) {
    return nullptr;
  }
  try {
    loop->thread_ = std::thread([raw = loop.get()] { raw->run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return loop;
}

ServiceLoop::ServiceLoop(std::string serviceName, UniqueFd listening, EventHandler onConnection)
    : serviceName_(std::move(serviceName)),
      listening_(std::move(listening)),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      onConnection_(std::move(onConnection)),
      limits_(std::make_shared<UserLimits>()) {}

ServiceLoop::~ServiceLoop() { stop(); }

void ServiceLoop::adopt(std::shared_ptr<Connection> connection) {
  post([this, connection = std::move(connection)]() mutable {
    const int fd = connection->fd_.get();
    const uid_t uid = connection->slot_->uid();
    auto [it, inserted] = served_.try_emplace(fd);
    assert(inserted);
    it->second.connection = std::move(connection);
    it->second.uid = uid;
    if (!watch(fd)) {
      end(it, kConnectionInterrupted);
    }
  });
}

void ServiceLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      return;
    }
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
  (void)ignored;
  if (thread_.joinable()) {
    thread_.join();
  }
  for (auto& [fd, served] : served_) {
    if (served.handler.joinable()) {
      served.handler.join();
    }
  }
  while (!served_.empty()) {
    end(served_.begin(), kConnectionInvalid);
  }
}

void ServiceLoop::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(work));
  }
  const std::uint64_t one = 1;
  ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
  (void)ignored;
}

bool ServiceLoop::runPosted() {
  std::uint64_t count = 0;
  ssize_t ignored = ::read(wake_.get(), &count, sizeof count);
  (void)ignored;
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      return false;
    }
    work.swap(posted_);
  }
  for (auto& item : work) {
    item();
  }
  return true;
}

void ServiceLoop::run() {
  std::array<epoll_event, 64> events{};
  for (;;) {
    const int count = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), nextTimeoutMs());
    if (count < 0 && errno != EINTR) {
      return;
    }
    for (int i = 0; i < count; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == listening_.get()) {
        acceptClients();
      } else if (fd == wake_.get()) {
        if (!runPosted()) {
          return;
        }
      } else if (auto it = served_.find(fd); it != served_.end()) {
        serve(it);
      }
    }
    expireDeadlines();
  }
}

void ServiceLoop::acceptClients() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    UniqueFd client(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client) {
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The client waits in the backlog until ended connections give descriptors back.
        pauseAccepting();
      }
      return;  // EAGAIN: none left
    }
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
      continue;
    }
    std::optional<UserLimits::Slot> slot = limits_->admit(credentials.uid);
    if (!slot) {
      continue;  // the user, or the service, is at its bound: closed unchecked
    }
    auto connection = std::make_shared<Connection>(Connection::PrivateTag{}, serviceName_, std::move(client),
                                                   std::move(*slot), weak_from_this());
    if (onConnection_) {
      onConnection_(Object(std::move(connection)));
    }
  }
}

void ServiceLoop::pauseAccepting() {
  unwatch(listening_.get());
  acceptPaused_ = true;
  acceptResumesAt_ = Clock::now() + kAcceptPause;
}

void ServiceLoop::serve(ServedMap::iterator it) {
  Served& served = it->second;
  if (served.phase == Served::Phase::idle || served.phase == Served::Phase::prefix) {
    if (!readPrefix(it)) {
      return;
    }
  } else if (served.phase == Served::Phase::body) {
    // Grown a chunk at a time, its capacity never above the announced length.
    const std::size_t target = std::min<std::size_t>(served.length, served.bodyBytes + kReadChunk);
    if (served.body.capacity() < target) {
      served.body.reserve(std::min<std::size_t>(served.length, std::max(target, 2 * served.body.capacity())));
    }
    served.body.resize(target);
    const Received got = receive(it->first, served.body.data() + served.bodyBytes, target - served.bodyBytes);
    if (got.size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    }
    if (got.size <= 0 || !served.connection->fromPeer(got)) {
      end(it, got.size <= 0 ? kConnectionInterrupted : kPeerForbidden);
      return;
    }
    served.bodyBytes += static_cast<std::size_t>(got.size);
  }
  if (served.phase == Served::Phase::body && served.bodyBytes == served.length) {
    dispatch(it);
  }
}

// readPrefix: reads what has come of the length; true once the body may follow.
bool ServiceLoop::readPrefix(ServedMap::iterator it) {
  Served& served = it->second;
  const Received got =
      receive(it->first, served.prefix.data() + served.prefixBytes, served.prefix.size() - served.prefixBytes);
  if (got.size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return false;
  }
  if (got.size <= 0 || !served.connection->fromPeer(got)) {
    end(it, got.size <= 0 ? kConnectionInterrupted : kPeerForbidden);
    return false;
  }
  if (served.phase == Served::Phase::idle) {
    served.phase = Served::Phase::prefix;
    served.deadline = Clock::now() + kMessageDeadline;
  }
  served.prefixBytes += static_cast<std::size_t>(got.size);
  if (served.prefixBytes < served.prefix.size()) {
    return false;
  }
  served.prefixBytes = 0;
  served.length = decodeLength(served.prefix);
  if (served.length > kMaxBodyBytes) {
    end(it, kConnectionInvalid);
    return false;
  }
  if (!limits_->reserve(served.uid, served.length)) {
    served.phase = Served::Phase::waiting;
    unwatch(it->first);
    waiting_[served.uid].push_back(it->first);
    return false;
  }
  startBody(it);
  return true;
}

// startBody: the body's bytes are reserved; reading it begins, under a fresh deadline.
void ServiceLoop::startBody(ServedMap::iterator it) {
  Served& served = it->second;
  served.reserved = served.length;
  served.phase = Served::Phase::body;
  served.body = {};
  served.bodyBytes = 0;
  served.deadline = Clock::now() + kMessageDeadline;
}

// dispatch: hands the complete message to a handler thread; the connection is not read until
// that thread reports back through handled().
void ServiceLoop::dispatch(ServedMap::iterator it) {
  Served& served = it->second;
  served.phase = Served::Phase::handling;
  unwatch(it->first);
  try {
    served.handler =
        std::thread([this, fd = it->first, connection = served.connection, body = std::move(served.body)]() mutable {
          const char* endReason = connection->deliverFrame(std::move(body));
          connection.reset();
          post([this, fd, endReason] { handled(fd, endReason); });
        });
  } catch (const std::system_error&) {
    end(it, kConnectionInterrupted);  // no thread to be had: the process is at its limit
  }
}

void ServiceLoop::handled(int fd, const char* endReason) {
  auto it = served_.find(fd);
  assert(it != served_.end() && it->second.phase == Served::Phase::handling);
  Served& served = it->second;
  served.handler.join();
  const uid_t uid = served.uid;
  releaseBytes(served);
  if (endReason != nullptr) {
    end(it, endReason);
  } else {
    served.phase = Served::Phase::idle;
    served.body = {};
    if (!watch(fd)) {
      end(it, kConnectionInterrupted);
    }
  }
  grantWaiting(uid);
}

void ServiceLoop::end(ServedMap::iterator it, const char* reason) {
  Served& served = it->second;
  const uid_t uid = served.uid;
  if (served.phase == Served::Phase::waiting) {
    std::deque<int>& queue = waiting_[uid];
    queue.erase(std::find(queue.begin(), queue.end(), it->first));
    if (queue.empty()) {
      waiting_.erase(uid);
    }
  } else if (served.phase != Served::Phase::handling) {
    unwatch(it->first);
  }
  const bool freed = served.reserved != 0;
  releaseBytes(served);
  std::shared_ptr<Connection> connection = std::move(served.connection);
  served_.erase(it);
  connection->finish(reason);
  if (freed) {
    grantWaiting(uid);
  }
}

void ServiceLoop::releaseBytes(Served& served) {
  if (served.reserved != 0) {
    limits_->release(served.uid, served.reserved);
    served.reserved = 0;
    // The callers, handled() and end(), then let waiting messages of the user in.
  }
}

// grantWaiting: lets in the waiting messages of `uid`, oldest first, while they fit.
void ServiceLoop::grantWaiting(uid_t uid) {
  auto queue = waiting_.find(uid);
  while (queue != waiting_.end() && !queue->second.empty()) {
    auto it = served_.find(queue->second.front());
    assert(it != served_.end() && it->second.phase == Served::Phase::waiting);
    if (!limits_->reserve(uid, it->second.length)) {
      return;
    }
    queue->second.pop_front();
    if (queue->second.empty()) {
      waiting_.erase(queue);
      queue = waiting_.end();
    }
    startBody(it);
    if (it->second.length == 0) {
      dispatch(it);
    } else if (!watch(it->first)) {
      end(it, kConnectionInterrupted);
      return;
    }
  }
}

void ServiceLoop::expireDeadlines() {
  const Clock::time_point now = Clock::now();
  if (acceptPaused_ && now >= acceptResumesAt_) {
    acceptPaused_ = !watch(listening_.get());
    acceptResumesAt_ = now + kAcceptPause;
  }
  std::vector<int> expired;
  for (const auto& [fd, served] : served_) {
    const bool timed = served.phase == Served::Phase::prefix || served.phase == Served::Phase::body;
    if (timed && served.deadline <= now) {
      expired.push_back(fd);
    }
  }
  for (int fd : expired) {
    if (auto it = served_.find(fd); it != served_.end()) {
      end(it, kConnectionInterrupted);
    }
  }
}

// nextTimeoutMs: how long the loop may wait for events before a deadline passes; -1 for ever.
int ServiceLoop::nextTimeoutMs() const {
  std::optional<Clock::time_point> next;
  if (acceptPaused_) {
    next = acceptResumesAt_;
  }
  for (const auto& [fd, served] : served_) {
    if ((served.phase == Served::Phase::prefix || served.phase == Served::Phase::body) &&
        (!next || served.deadline < *next)) {
      next = served.deadline;
    }
  }
  if (!next) {
    return -1;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

bool ServiceLoop::watch(int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

void ServiceLoop::unwatch(int fd) { ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }

}  // namespace certwarden::platform::ipc
