#include "stdio.hpp"

#include "stderr.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform.hpp"

namespace quicdial {

namespace {

// BufferedFdSource: a ByteSource that reads `fd` in blocks of up to kBlock bytes, so that
// the small frames a host sends back to back (request heads) cost one read(2) between
// them rather than two each (header, then payload). A read of a whole block or more
// (a large payload) goes straight to the caller's buffer once the buffered bytes are
// used up. It never waits for more bytes than one read(2) brings.
class BufferedFdSource final : public ByteSource {
 public:
  explicit BufferedFdSource(int fd) : source_(fd), buf_(kBlock) {}

  long read(std::uint8_t* dest, std::size_t len, std::string& error) override {
    if (begin_ == end_) {
      if (len >= kBlock) return source_.read(dest, len, error);
      const long n = source_.read(buf_.data(), buf_.size(), error);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(len, end_ - begin_);
    std::memcpy(dest, buf_.data() + begin_, n);
    begin_ += n;
    return static_cast<long>(n);
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  FdSource source_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;  // buf_[begin_, end_) is read and not yet handed out
  std::size_t end_ = 0;
};

}  // namespace

void stdin_reader(InputSender tx, int fd) {
  std::thread([tx = std::move(tx), fd]() mutable {
    BufferedFdSource source(fd);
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

// kBatchBytes / kBatchFrames: how much one wake-up of the writer hands to one writev(2):
// every queued frame up to 256 KiB in all (at least one frame) and at most 64 frames.
// Small frames (heads, short bodies, ends) then cost one system call per batch instead
// of one each; 64 KiB body frames go about four at a time, so that the frames behind the
// batch keep the pipe fed while the producer refills the room the batch frees.
constexpr std::size_t kBatchBytes = 256 * 1024;
constexpr std::size_t kBatchFrames = 64;

// write_frames: writes every byte of `frames`, in order, repeating partial and
// interrupted writes. `iov` is scratch space.
bool write_frames(int fd, const std::vector<const EncodedFrame*>& frames, std::vector<iovec>& iov) {
  iov.clear();
  for (const EncodedFrame* f : frames) {
    if (!f->empty()) iov.push_back(iovec{const_cast<std::uint8_t*>(f->data()), f->size()});
  }
  std::size_t first = 0;  // iov[first..] is still to be written
  while (first < iov.size()) {
    const ssize_t n = ::writev(fd, iov.data() + first, static_cast<int>(iov.size() - first));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_ready(fd, POLLOUT);
        continue;
      }
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

}  // namespace

// DirectWriter: writes a batch of frames from the producing thread, without blocking,
// when nothing is queued for the writer thread: small frames (the head, body and end of a
// small response) then reach the host without waking that thread. platform::NowaitWriter
// fails with EAGAIN instead of waiting for room in a pipe or socket; the bytes that do
// not fit go to the writer thread. Descriptors it cannot write to without waiting
// (regular files, /dev/null) turn the direct path off for good, and any other failure is
// left for the writer thread to meet and handle. The writer thread holds no frame while
// nothing is queued, so the two never write at the same time.
class DirectWriter {
 public:
  explicit DirectWriter(int fd) : out_(fd) {}

  // operator(): writes leading frames of `frames` whole while they fit; a frame written
  // in part loses its written bytes. Returns the number written whole. Called under the
  // OutputChannel's lock.
  std::size_t operator()(std::vector<EncodedFrame>& frames) {
    if (!enabled_) return 0;
    std::size_t total = 0;
    for (const auto& f : frames) total += f.size();
    // Large bodies stay with the writer thread, which keeps the pipe fed while this
    // thread receives the next packets.
    if (total > kMaxDirectBytes || frames.size() > kMaxVecs) return 0;
    iovec iov[kMaxVecs];
    int n = 0;
    for (const auto& f : frames) iov[n++] = iovec{const_cast<std::uint8_t*>(f.data()), f.size()};
    ssize_t written;
    do {
      written = out_.write(iov, n);
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
      if (errno == EOPNOTSUPP) enabled_ = false;
      return 0;  // EAGAIN, or a failure the writer thread will meet
    }
    auto left = static_cast<std::size_t>(written);
    std::size_t whole = 0;
    while (whole < frames.size() && left >= frames[whole].size()) left -= frames[whole++].size();
    if (left > 0) frames[whole].erase(frames[whole].begin(), frames[whole].begin() + static_cast<std::ptrdiff_t>(left));
    for (std::size_t i = 0; i < whole; ++i) frame_buffers().give(std::move(frames[i]));
    return whole;
  }

 private:
  static constexpr std::size_t kMaxDirectBytes = 16 * 1024;
  static constexpr int kMaxVecs = 64;
  platform::NowaitWriter out_;
  bool enabled_ = true;  // only touched under the channel's lock
};

Event stdout_writer(OutputReceiver rx, int fd) {
  Event done;
  rx.set_direct(DirectWriter(fd));
  std::thread([rx = std::move(rx), fd, done]() mutable {
    // Raw writev(2) keeps no user-space buffer: once write_frames returns, the frames have
    // reached the descriptor, which is what a flush would guarantee. The frames of a batch
    // stay in the channel, taking their room there, until they are written.
    std::vector<const EncodedFrame*> batch;
    std::vector<iovec> iov;
    std::vector<EncodedFrame> written;
    batch.reserve(kBatchFrames);
    iov.reserve(kBatchFrames);
    written.reserve(kBatchFrames);
    std::size_t bytes = 0;
    const auto more = [&](const EncodedFrame& f) {
      bytes += f.size();
      return batch.size() < kBatchFrames && bytes <= kBatchBytes;
    };
    for (;;) {
      bytes = 0;
      if (!rx.peek_blocking(batch, more)) break;
      if (!write_frames(fd, batch, iov)) break;
      rx.pop(batch.size(), written);
      for (auto& frame : written) frame_buffers().give(std::move(frame));
      written.clear();
    }
    rx.reset();
    done.set();
  }).detach();
  return done;
}

}  // namespace quicdial
