// Small blocks for objects that many holders keep at once and let go of
// together, such as what each open connection of a server holds between its
// requests: blocks of one size share slabs of 64 KiB mapped apart from the
// heap, and `trim` gives the slabs whose blocks are all free back to the
// system. From the ordinary heap, what a burst of connections freed mostly
// stays with the process, since one block that lives on (another
// connection's, the event loop's own) keeps its whole page.
//
// Blocks are 16-byte aligned and come in sizes of 16-byte steps up to
// `SlabPool::max_block`; larger ones come from the heap. Any thread may allocate
// and free; a block may be freed on another thread than the one that took it.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace selvarin::alloc {

class SlabPool {
 public:
  static constexpr std::size_t slab_bytes = std::size_t{64} << 10;
  static constexpr std::size_t grain = 16;
  static constexpr std::size_t max_block = 1024;

  SlabPool() = default;
  SlabPool(const SlabPool&) = delete;
  SlabPool& operator=(const SlabPool&) = delete;
  // Unmaps every slab: no block of the pool may be in use any more.
  ~SlabPool();

  // `bytes` rounded up to the grain; throws std::bad_alloc when the system
  // gives no memory.
  void* allocate(std::size_t bytes);
  // `bytes` as given to `allocate`.
  void deallocate(void* p, std::size_t bytes) noexcept;

  // Unmaps the slabs whose blocks are all free. Until then they are kept for
  // reuse, so that a steady load neither maps nor faults in pages.
  void trim();

  // The slabs mapped now.
  std::size_t mapped_slabs() const;

 private:
  struct Slab;
  struct FreeBlock;
  static constexpr std::size_t classes = max_block / grain;

  Slab* new_slab(std::size_t block);
  void list(Slab* slab);
  void unlist(Slab* slab);

  mutable std::mutex mutex_;
  // Per block size, the slabs with a free block.
  std::array<Slab*, classes> open_{};
  std::size_t mapped_ = 0;
};

// The process's pool for what open connections hold.
SlabPool& connection_pool();

// A standard allocator over `connection_pool()`, for containers and for the
// memory of asynchronous operations (asio's associated allocator).
template <class T>
struct PoolAllocator {
  using value_type = T;

  PoolAllocator() = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= SlabPool::grain);
    return static_cast<T*>(connection_pool().allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { connection_pool().deallocate(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const PoolAllocator<U>&) const noexcept {
    return true;
  }
};

// Deletes an object made by `make_pooled`.
template <class T>
struct PoolDelete {
  void operator()(T* p) const noexcept {
    p->~T();
    connection_pool().deallocate(p, sizeof(T));
  }
};

template <class T>
using Pooled = std::unique_ptr<T, PoolDelete<T>>;

// `new T(args...)` in `connection_pool()`.
template <class T, class... Args>
Pooled<T> make_pooled(Args&&... args) {
  static_assert(alignof(T) <= SlabPool::grain);
  void* memory = connection_pool().allocate(sizeof(T));
  try {
    return Pooled<T>(new (memory) T(std::forward<Args>(args)...));
  } catch (...) {
    connection_pool().deallocate(memory, sizeof(T));
    throw;
  }
}

}  // namespace selvarin::alloc
