// handler_memory.hpp: per-thread free lists for the short-lived blocks Asio allocates on
// every step of a request: coroutine frames, posted handlers and cancellation slots.
//
// Asio keeps a few freed blocks per thread for reuse, but only blocks of up to 1020 bytes
// and only a handful of them, fewer than the frames that a hundred requests in flight
// hold; the rest went to the heap at every step. Here every such block goes to a free list
// of its size class on the thread that frees it, and the next block of that class on that
// thread comes from there. A request loop allocates and frees on its own thread, so in
// the steady state these blocks cost no heap call at all.
//
// Asio's hooks are the specializations below of thread_info_base::allocate and
// deallocate for each kind of block; they must be seen by every unit that includes Asio
// before it uses them, so the build includes this header ahead of every unit of quicdial
// (-include). The sanitizer builds hand every block to the heap, where they can see it.
#pragma once

#include <asio/detail/thread_info_base.hpp>

#include <cstddef>

namespace quicdial::handler_memory {

// allocate / deallocate: a block of `size` bytes (aligned as operator new aligns), and its
// release with the same size, from any thread.
void* allocate(std::size_t size);
void deallocate(void* p, std::size_t size);

// Recycling<T>: a standard allocator over allocate and deallocate, for the objects made
// and freed once per request besides Asio's blocks (pending operations, request streams)
// through std::allocate_shared. Blocks are aligned as operator new aligns them.
template <class T>
struct Recycling {
  using value_type = T;
  Recycling() = default;
  template <class U>
  Recycling(const Recycling<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(handler_memory::allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { handler_memory::deallocate(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const Recycling<U>&) const noexcept {
    return true;
  }
};

}  // namespace quicdial::handler_memory

namespace asio::detail {

#define QUICDIAL_HANDLER_MEMORY(Tag)                                                                       \
  template <>                                                                                              \
  inline void* thread_info_base::allocate<thread_info_base::Tag>(Tag, thread_info_base*, std::size_t size, \
                                                                 std::size_t) {                            \
    return quicdial::handler_memory::allocate(size);                                                       \
  }                                                                                                        \
  template <>                                                                                              \
  inline void thread_info_base::deallocate<thread_info_base::Tag>(Tag, thread_info_base*, void* pointer,   \
                                                                  std::size_t size) {                      \
    quicdial::handler_memory::deallocate(pointer, size);                                                   \
  }

QUICDIAL_HANDLER_MEMORY(awaitable_frame_tag)
QUICDIAL_HANDLER_MEMORY(executor_function_tag)
QUICDIAL_HANDLER_MEMORY(cancellation_signal_tag)

#undef QUICDIAL_HANDLER_MEMORY

}  // namespace asio::detail
