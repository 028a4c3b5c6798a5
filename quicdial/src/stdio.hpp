// stdio.hpp: the two tasks that own standard input and standard output, and the queues
// that join them to the rest of the program.
//
// Both tasks are plain threads doing blocking I/O, so no worker thread of the runtime
// ever waits on a pipe, and they work the same whether the descriptors are pipes,
// regular files or /dev/null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "framing.hpp"
#include "channel.hpp"
#include "event.hpp"

namespace quicdial {

// input_capacity: decoded frames that may wait for the main loop.
inline constexpr std::size_t input_capacity = 16;
// output_capacity: encoded frames that may wait for stdout_writer.
inline constexpr std::size_t output_capacity = 64;

using InputSender = Sender<Frame>;
using InputReceiver = Receiver<Frame>;
using OutputSender = Sender<EncodedFrame>;
using OutputReceiver = Receiver<EncodedFrame>;

// BufferRecycler: a thread-safe store of spare byte buffers of one capacity, for buffers
// filled on one thread and released on another (body frames: filled on a connection's
// loop, released by the stdout writer once written). Reusing them spares the allocator a
// round trip per buffer and, above all, keeps the heap from being trimmed and grown back
// at every few buffers, each time faulting the pages in anew. Holds at most `limit`
// buffers, so at most limit * capacity bytes stay allocated for reuse.
class BufferRecycler {
 public:
  BufferRecycler(std::size_t capacity, std::size_t limit) : capacity_(capacity), limit_(limit) {}
  BufferRecycler(const BufferRecycler&) = delete;
  BufferRecycler& operator=(const BufferRecycler&) = delete;

  std::size_t capacity() const { return capacity_; }

  // take: an empty buffer whose capacity is at least capacity(): a spare one if any.
  std::vector<std::uint8_t> take() {
    {
      std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        auto b = std::move(spare_.back());
        spare_.pop_back();
        return b;
      }
    }
    std::vector<std::uint8_t> b;
    b.reserve(capacity_);
    return b;
  }

  // give: keeps `b` for reuse when its capacity is capacity() and fewer than `limit`
  // buffers are kept; frees it otherwise.
  void give(std::vector<std::uint8_t>&& b) {
    if (b.capacity() != capacity_) return;
    b.clear();
    std::lock_guard lock(mutex_);
    if (spare_.size() < limit_) spare_.push_back(std::move(b));
  }

 private:
  const std::size_t capacity_;
  const std::size_t limit_;
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> spare_;
};

// frame_buffers: the recycler of buffers for whole RESPONSE_BODY frames of
// max_body_chunk payload bytes (frame_header_size + max_body_chunk bytes). Whoever builds
// such frames takes buffers here; stdout_writer gives back every frame of that capacity
// once written. At most 64 spare buffers (4 MiB) are kept.
BufferRecycler& frame_buffers();

// stdin_reader: starts the thread that decodes frames from `fd` and sends each, in
// arrival order, on the InputChannel, waiting for room. It ends at end of input, at a
// read error or a frame over the ceiling (one line "quicdial: stdin: <text>" on standard
// error), or when the receiver is gone; its end drops `tx`, which closes the channel.
// The thread is detached: a read still waiting when the process ends is abandoned.
void stdin_reader(InputSender tx, int fd = 0);

// stdout_writer: starts the thread that writes the queued frames to `fd`, each whole and
// in queue order; the frames queued together go out in one writev(2), and each keeps its
// room in the channel until it has been written. A write error ends it silently and drops
// the receiver, so every later send fails at once. Returns an event set when the thread
// has ended. With `direct_writes`, the producing threads write queued frames themselves
// while the writer thread sleeps (see Receiver::set_direct): the same order and the same
// room in the channel, without waking it.
Event stdout_writer(OutputReceiver rx, int fd = 1, bool direct_writes = true);

}  // namespace quicdial
