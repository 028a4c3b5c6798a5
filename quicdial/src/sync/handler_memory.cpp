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

// FreeLists: one thread's spare blocks by size class. A block freed on a thread whose
// lists are gone (the thread is exiting) goes to the heap.
struct FreeLists {
  struct List {
    FreeBlock* head = nullptr;
    std::size_t count = 0;
  };
  std::array<List, kClasses> lists{};
  std::size_t bytes = 0;  // in all lists
  static thread_local bool gone;

  ~FreeLists() {
    gone = true;
    for (auto& l : lists) {
      while (FreeBlock* b = l.head) {
        l.head = b->next;
        ::operator delete(b);
      }
    }
  }
};
thread_local bool FreeLists::gone = false;
thread_local FreeLists lists;

std::size_t class_of(std::size_t size) { return (size + kGranule - 1) / kGranule; }

}  // namespace

void* allocate(std::size_t size) {
  const std::size_t c = class_of(size);
  if (!kPooled || c == 0 || c > kClasses || FreeLists::gone) return ::operator new(size);
  auto& l = lists.lists[c - 1];
  if (FreeBlock* b = l.head) {
    l.head = b->next;
    --l.count;
    lists.bytes -= c * kGranule;
    return b;
  }
  return ::operator new(c* kGranule);
}

void deallocate(void* p, std::size_t size) {
  const std::size_t c = class_of(size);
  if (!kPooled || c == 0 || c > kClasses || FreeLists::gone) {
    ::operator delete(p);
    return;
  }
  auto& l = lists.lists[c - 1];
  if (l.count >= kMaxBlocksPerClass || lists.bytes + c * kGranule > kMaxBytesPerThread) {
    ::operator delete(p);
    return;
  }
  auto* b = static_cast<FreeBlock*>(p);
  b->next = l.head;
  l.head = b;
  ++l.count;
  lists.bytes += c * kGranule;
}

}  // namespace quicdial::handler_memory
