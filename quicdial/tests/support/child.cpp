#include "support/child.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace quicdial::test {

std::string frame_bytes(std::uint8_t kind, std::uint32_t id, std::string_view payload) {
  auto f = encode_frame(kind, id, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  return std::string(f.begin(), f.end());
}

std::string fd_target(int pid, int fd) {
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  char buf[256];
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

Child::Child(std::string binary, ChildStreams streams) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  char tmpl[] = "/tmp/quicdial-stderr-XXXXXX";
  int err = mkstemp(tmpl);
  if (err < 0) throw std::runtime_error("mkstemp");
  err_path_ = tmpl;
  int unread_err[2] = {-1, -1};
  if (streams.err == StdStream::unread_pipe && pipe2(unread_err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (streams.err == StdStream::terminal) {
    // unread_err[1] is the terminal itself, unread_err[0] its controlling side.
    unread_err[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (unread_err[0] < 0 || grantpt(unread_err[0]) != 0 || unlockpt(unread_err[0]) != 0) {
      throw std::runtime_error("posix_openpt");
    }
    unread_err[1] = open(ptsname(unread_err[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (unread_err[1] < 0 || tcgetattr(unread_err[1], &t) != 0) throw std::runtime_error("terminal");
    t.c_oflag &= ~OPOST;  // the lines arrive as written, "\n" not made "\r\n"
    tcsetattr(unread_err[1], TCSANOW, &t);
  }
  // source: the descriptor that goes on `target` in the child, or -1 to leave it closed.
  const auto source = [](StdStream s, int usual, int unread) {
    return s == StdStream::closed ? -1 : s == StdStream::unread_pipe || s == StdStream::terminal ? unread : usual;
  };
  const int sources[3] = {source(streams.in, in[0], -1), source(streams.out, out[1], -1),
                          source(streams.err, err, unread_err[1])};
  pid_ = fork();
  if (pid_ == 0) {
    for (int target = 0; target < 3; ++target) {
      if (sources[target] >= 0) dup2(sources[target], target);
    }
    for (int target = 0; target < 3; ++target) {
      if (sources[target] < 0) close(target);
    }
    signal(SIGPIPE, SIG_DFL);
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err);
  if (unread_err[1] >= 0) {
    close(unread_err[1]);
    (streams.err == StdStream::terminal ? terminal_fd_ : unread_err_fd_) = unread_err[0];
  }
  in_fd_ = in[1];
  out_fd_ = out[0];
  signal(SIGPIPE, SIG_IGN);
}

Child::~Child() {
  close_stdin();
  close_stdout();
  if (status_ == -2 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (unread_err_fd_ >= 0) close(unread_err_fd_);
  if (terminal_fd_ >= 0) close(terminal_fd_);
  if (!err_path_.empty()) unlink(err_path_.c_str());
}

void Child::write_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(in_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("write to child: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Child::write_frame(std::uint8_t kind, std::uint32_t id, std::string_view payload) {
  write_raw(frame_bytes(kind, id, payload));
}

void Child::close_stdin() {
  if (const int fd = in_fd_.exchange(-1); fd >= 0) close(fd);
}

void Child::close_stdout() {
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
}

bool Child::read_exact(char* buf, std::size_t len, std::chrono::steady_clock::time_point deadline) {
  std::size_t got = 0;
  while (got < len) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::read(out_fd_, buf + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<OutFrame> Child::read_frame(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  unsigned char h[9];
  if (!read_exact(reinterpret_cast<char*>(h), 9, deadline)) return std::nullopt;
  OutFrame f;
  f.kind = h[0];
  f.id = (std::uint32_t{h[1]} << 24) | (std::uint32_t{h[2]} << 16) | (std::uint32_t{h[3]} << 8) | h[4];
  const std::uint32_t len =
      (std::uint32_t{h[5]} << 24) | (std::uint32_t{h[6]} << 16) | (std::uint32_t{h[7]} << 8) | h[8];
  f.payload.resize(len);
  if (len && !read_exact(f.payload.data(), len, deadline)) return std::nullopt;
  return f;
}

std::vector<OutFrame> Child::read_all(std::chrono::milliseconds timeout) {
  std::vector<OutFrame> frames;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (auto f = read_frame(
             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
    frames.push_back(std::move(*f));
  }
  return frames;
}

std::optional<OutFrame> Child::next_frame(std::chrono::milliseconds timeout, bool& ended) {
  if (!readable_within(timeout)) return std::nullopt;
  auto f = read_frame(std::chrono::seconds(10));
  if (!f) ended = true;
  return f;
}

bool Child::readable_within(std::chrono::milliseconds timeout) {
  pollfd p{out_fd_, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

int Child::wait_exit(std::chrono::milliseconds timeout) {
  if (status_ != -2) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      status_ = -1;
      return -1;
    }
    usleep(5000);
  }
}

namespace {

// pipe_unread: the bytes in the pipe of `fd` (either end) not yet read.
std::size_t pipe_unread(int fd) {
  int n = 0;
  return fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace

std::size_t Child::stdin_unread() const { return pipe_unread(in_fd_); }

std::size_t Child::stdout_unread() const { return pipe_unread(out_fd_); }

int open_sockets(int pid) {
  int sockets = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(entry.path(), link_ec);
    if (!link_ec && target.native().starts_with("socket:")) ++sockets;
  }
  return sockets;
}

bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    usleep(2000);
  }
  return true;
}

std::string Child::stderr_text() const {
  std::ifstream f(err_path_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace quicdial::test
