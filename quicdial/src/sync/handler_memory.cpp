#include "handler_memory.hpp"

#include <array>
#include <new>

namespace quicdial::handler_memory {

namespace {

// kGranule / kClasses: size classes of 64 bytes up to 8 KiB; larger blocks (none on the
// request path) go straight to the heap. kMaxBlocksPerClass / kMaxBytesPerThread: what one
// thread keeps at most (a class holds what several hundred requests in flight use), so
// that a burst leaves no more than 1 MiB per thread behind. A thread keeps only blocks it
// or another thread had in use, so the pool never raises the peak of memory in use.
constexpr std::size_t kGranule = 64;
constexpr std::size_t kClasses = 128;
constexpr std::size_t kMaxBlocksPerClass = 1024;
constexpr std::size_t kMaxBytesPerThread = 1024 * 1024;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPooled = false;  // the sanitizers must see every block come and go
#else
constexpr bool kPooled = true;
#endif

struct FreeBlock {
  FreeBlock* next;
};

// FreeLists: one thread's spare blocks by size class. Trivially destructible, so that a
// thread reaches its lists without the guard that C++ puts on a thread_local with a
// destructor; Reaper empties them when the thread exits.
struct FreeLists {
  struct List {
    FreeBlock* head = nullptr;
    std::size_t count = 0;
  };
  std::array<List, kClasses> lists{};
  std::size_t bytes = 0;  // in all lists
  // state: kFresh until the thread first keeps a block, then kKept until it exits, then
  // kGone: a block freed on the thread after that goes to the heap.
  enum : unsigned char { kFresh, kKept, kGone } state = kFresh;
};
thread_local FreeLists t_lists;

// Reaper: gives a thread's kept blocks back to the heap when the thread exits; made, and
// so registered for the exit, the first time the thread keeps a block.
struct Reaper {
  ~Reaper() {
    t_lists.state = FreeLists::kGone;
    for (auto& l : t_lists.lists) {
      while (FreeBlock* b = l.head) {
        l.head = b->next;
        ::operator delete(b);
      }
      l.count = 0;
    }
    t_lists.bytes = 0;
  }
};

// keeping: whether this thread may keep a freed block: registers its Reaper on the first
// call, and says no once the thread is exiting.
bool keeping() {
  if (t_lists.state == FreeLists::kKept) return true;
  if (t_lists.state == FreeLists::kGone) return false;
  thread_local Reaper reaper;
  (void)reaper;
  t_lists.state = FreeLists::kKept;
  return true;
}

std::size_t class_of(std::size_t size) { return (size + kGranule - 1) / kGranule; }

}  // namespace

void* allocate(std::size_t size) {
  const std::size_t c = class_of(size);
  if (kPooled && c - 1 < kClasses) {
    auto& l = t_lists.lists[c - 1];
    // A thread that is exiting has empty lists: it falls through to the heap.
    if (FreeBlock* b = l.head) {
      l.head = b->next;
      --l.count;
      t_lists.bytes -= c * kGranule;
      return b;
    }
    return ::operator new(c* kGranule);
  }
  return ::operator new(size);
}

void deallocate(void* p, std::size_t size) {
  const std::size_t c = class_of(size);
  if (kPooled && c - 1 < kClasses) {
    auto& l = t_lists.lists[c - 1];
    if (l.count < kMaxBlocksPerClass && t_lists.bytes + c * kGranule <= kMaxBytesPerThread && keeping()) {
      auto* b = static_cast<FreeBlock*>(p);
      b->next = l.head;
      l.head = b;
      ++l.count;
      t_lists.bytes += c * kGranule;
      return;
    }
  }
  ::operator delete(p);
}

}  // namespace quicdial::handler_memory
