#include "stdio.hpp"

#include <cerrno>
#include <string>
#include <thread>
#include <unistd.h>

namespace quicdial {

void write_stderr_line(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::size_t off = 0;
  while (off < buf.size()) {
    const ssize_t n = ::write(2, buf.data() + off, buf.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

void stdin_reader(InputSender tx, int fd) {
  std::thread([tx = std::move(tx), fd]() mutable {
    FdSource source(fd);
    for (;;) {
      ReadResult r = read_frame(source);
      if (auto* frame = std::get_if<Frame>(&r)) {
        if (!tx.send_blocking(std::move(*frame))) break;
        continue;
      }
      if (auto* err = std::get_if<ReadError>(&r)) write_stderr_line("quicdial: stdin: " + err->text);
      break;
    }
    tx.reset();
  }).detach();
}

namespace {

// write_all: writes every byte, repeating partial and interrupted writes.
bool write_all(int fd, const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Event stdout_writer(OutputReceiver rx, int fd) {
  Event done;
  std::thread([rx = std::move(rx), fd, done]() mutable {
    // Raw write(2) keeps no user-space buffer: once write_all returns, the frame has
    // reached the descriptor, which is what a flush would guarantee.
    while (auto frame = rx.receive_blocking()) {
      if (!write_all(fd, frame->data(), frame->size())) break;
    }
    rx.reset();
    done.set();
  }).detach();
  return done;
}

}  // namespace quicdial
