#include "stdio.hpp"

#include "stderr.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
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

  // buffered: the bytes read and not yet handed out.
  std::span<const std::uint8_t> buffered() const { return {buf_.data() + begin_, end_ - begin_}; }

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
    // The frames that one read brought in whole go to the main loop together, with one
    // wake-up, as many as the channel has room for: the reader never holds more decoded
    // frames than it can hand over at once, besides the one it waits to hand over.
    std::vector<Frame> batch;
    for (;;) {
      ReadResult r = read_frame(source);
      if (auto* frame = std::get_if<Frame>(&r)) {
        batch.push_back(std::move(*frame));
        for (std::size_t room = tx.room(); batch.size() < room && whole_frame_at_front(source.buffered());) {
          ReadResult next = read_frame(source);  // whole in the buffer: a Frame
          batch.push_back(std::move(*std::get_if<Frame>(&next)));
        }
        if (!tx.send_all_blocking(batch)) break;
        batch.clear();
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

// FrameWriter: the writer thread's side of the descriptor. A frame leaves the channel as
// soon as it has been written whole, not when the rest of its batch has, so that a frame
// the descriptor has taken holds no room in the channel, as on the direct path (see
// DirectWriter): writes that would wait fail instead (platform::NowaitWriter), the frames
// they completed are released, and only then does the thread wait for room. Descriptors
// that cannot take such writes get plain writev(2), which does not wait on them anyway.
// Where a write sure not to wait carries little (a pipe on the portable path: PIPE_BUF,
// 512 bytes on Darwin), the rest of a frame larger than that goes in one blocking
// writev(2) of that frame alone: a 64 KiB body frame then costs one system call instead
// of a hundred poll and write pairs, and only the frame being written holds its room
// while the thread waits.
class FrameWriter {
 public:
  explicit FrameWriter(int fd) : fd_(fd), nowait_(fd) {}

  // write: writes every byte of `frames`, in order, repeating partial and interrupted
  // writes; `released(n)` is called each time n more leading frames have been written
  // whole. Returns false on a write error.
  template <class Released>
  bool write(const std::vector<const EncodedFrame*>& frames, Released&& released) {
    iov_.clear();
    for (const EncodedFrame* f : frames) iov_.push_back(iovec{const_cast<std::uint8_t*>(f->data()), f->size()});
    std::size_t first = 0;     // iov_[first..] is still to be written
    std::size_t reported = 0;  // frames already released
    while (first < iov_.size()) {
      const int count = static_cast<int>(iov_.size() - first);
      const bool whole_frame = use_nowait_ && iov_[first].iov_len > nowait_.limit();
      if (whole_frame && first > reported) released(first - std::exchange(reported, first));  // before it may wait
      const ssize_t n = whole_frame   ? ::writev(fd_, iov_.data() + first, 1)
                        : use_nowait_ ? nowait_.write(iov_.data() + first, count)
                                      : ::writev(fd_, iov_.data() + first, count);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EOPNOTSUPP && use_nowait_) {
          use_nowait_ = false;
          continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (first > reported) released(first - std::exchange(reported, first));
          wait_ready(fd_, POLLOUT);
          continue;
        }
        return false;
      }
      auto left = static_cast<std::size_t>(n);
      while (first < iov_.size() && left >= iov_[first].iov_len) left -= iov_[first++].iov_len;
      if (left > 0) {
        iov_[first].iov_base = static_cast<std::uint8_t*>(iov_[first].iov_base) + left;
        iov_[first].iov_len -= left;
      }
    }
    if (first > reported) released(first - reported);
    return true;
  }

 private:
  int fd_;
  platform::NowaitWriter nowait_;
  bool use_nowait_ = true;
  std::vector<iovec> iov_;
};

}  // namespace

// DirectWriter: writes queued frames from a producing thread, without blocking, while the
// writer thread sleeps (see Receiver::set_direct): the small responses that one turn of a
// request loop completes then reach the host in one system call, without waking the
// writer thread. platform::NowaitWriter fails with EAGAIN instead of waiting for room in
// a pipe or socket; the frames that do not fit stay queued for the writer thread.
// Descriptors it cannot write to without waiting (regular files, /dev/null) turn the
// direct path off for good, and any other failure is left for the writer thread to meet
// and handle. The writer thread holds no frame while it sleeps, so the two never write at
// the same time, and a frame keeps its room in the channel until it is written, whoever
// writes it.
class DirectWriter {
 public:
  explicit DirectWriter(int fd) : out_(fd) {}

  // operator(): writes leading frames of `queue` while they fit; the frames written whole
  // are left empty (their buffers recycled) and counted, a frame written in part loses
  // its written bytes. Returns the count, or nothing when the descriptor cannot take such
  // writes. Called under the OutputChannel's lock.
  std::optional<std::size_t> operator()(std::deque<EncodedFrame>& queue) {
    // At most kMaxDirectBytes at once, and never a large body frame: those stay with the
    // writer thread, which keeps the pipe fed while this thread receives the next packets.
    iovec iov[kMaxVecs];
    int n = 0;
    std::size_t total = 0;
    for (const auto& f : queue) {
      if (n == kMaxVecs || total + f.size() > kMaxDirectBytes) break;
      iov[n++] = iovec{const_cast<std::uint8_t*>(f.data()), f.size()};
      total += f.size();
    }
    if (n == 0) return 0;
    ssize_t written;
    do {
      written = out_.write(iov, n);
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
      if (errno == EOPNOTSUPP) return std::nullopt;
      return 0;  // EAGAIN, or a failure the writer thread will meet
    }
    auto left = static_cast<std::size_t>(written);
    std::size_t whole = 0;
    while (whole < queue.size() && left >= queue[whole].size()) {
      left -= queue[whole].size();
      frame_buffers().give(std::move(queue[whole++]));
    }
    if (left > 0) queue[whole].erase(queue[whole].begin(), queue[whole].begin() + static_cast<std::ptrdiff_t>(left));
    return whole;
  }

 private:
  static constexpr std::size_t kMaxDirectBytes = 64 * 1024;
  static constexpr int kMaxVecs = 128;
  platform::NowaitWriter out_;
};

Event stdout_writer(OutputReceiver rx, int fd, bool direct_writes) {
  Event done;
  if (direct_writes) rx.set_direct(DirectWriter(fd));
  std::thread([rx = std::move(rx), fd, done]() mutable {
    // Raw writes keep no user-space buffer: once a frame is released it has reached the
    // descriptor, which is what a flush would guarantee. Each frame of a batch stays in
    // the channel, taking its room there, until it has been written whole.
    std::vector<const EncodedFrame*> batch;
    std::vector<EncodedFrame> written;
    FrameWriter out(fd);
    batch.reserve(kBatchFrames);
    written.reserve(kBatchFrames);
    std::size_t bytes = 0;
    const auto more = [&](const EncodedFrame& f) {
      bytes += f.size();
      return batch.size() < kBatchFrames && bytes <= kBatchBytes;
    };
    // Popping frees the frames' room and leaves the pointers to the rest of the batch
    // valid (the channel's queue only drops its front and appends).
    const auto release = [&](std::size_t n) {
      rx.pop(n, written);
      for (auto& frame : written) frame_buffers().give(std::move(frame));
      written.clear();
    };
    for (;;) {
      bytes = 0;
      if (!rx.peek_blocking(batch, more)) break;
      if (!out.write(batch, release)) break;
    }
    rx.reset();
    done.set();
  }).detach();
  return done;
}

}  // namespace quicdial
