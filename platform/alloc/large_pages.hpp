// An allocator for large arrays that are read whole and often, such as a
// search's in-memory copy of every vector: a block of 2 MiB or more is mapped
// on its own and offered to the kernel for huge pages, so that filling it costs
// a few page faults instead of one per 4 KiB and reading it misses the TLB
// less. Smaller blocks come from the ordinary heap. Where the kernel gives no
// huge pages the block is an ordinary private mapping.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

#include <sys/mman.h>

namespace selvarin::alloc {

// Below this a block comes from the ordinary heap.
inline constexpr std::size_t LARGE_BLOCK_BYTES = std::size_t{2} << 20;

template <class T>
struct LargePages {
  using value_type = T;

  LargePages() = default;
  template <class U>
  LargePages(const LargePages<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < LARGE_BLOCK_BYTES) return std::allocator<T>().allocate(n);
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, bytes, MADV_HUGEPAGE);
    return static_cast<T*>(p);
  }

  // `n` is the count the block was allocated with, as every standard
  // container passes it, which tells which of the two sources it came from.
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < LARGE_BLOCK_BYTES) return std::allocator<T>().deallocate(p, n);
    ::munmap(p, bytes);
  }

  template <class U>
  bool operator==(const LargePages<U>&) const noexcept {
    return true;
  }
};

}  // namespace selvarin::alloc
