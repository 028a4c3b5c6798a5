// buffer_recycler.hpp: BufferRecycler, spare byte buffers of one capacity kept for reuse
// across threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace quicdial {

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

}  // namespace quicdial
