#include "platform/alloc/slab_pool.hpp"

#include <cstdint>

#include <sys/mman.h>

namespace selvarin::alloc {

namespace {

constexpr std::size_t round_up(std::size_t n, std::size_t step) {
  return (n + step - 1) / step * step;
}

// A mapping of `SlabPool::slab_bytes` aligned to its own size, so that a
// block's slab is found from the block's address alone.
void* map_aligned_slab() {
  constexpr std::size_t size = SlabPool::slab_bytes;
  void* raw = ::mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  // Offsets from the mapping itself rather than pointers made from integers,
  // which keep the compiler's knowledge of where they point.
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::size_t lead = round_up(start, size) - start;
  char* const aligned = static_cast<char*>(raw) + lead;
  if (lead > 0) ::munmap(raw, lead);
  if (lead < size) ::munmap(aligned + size, size - lead);
  return aligned;
}

}  // namespace

struct SlabPool::FreeBlock {
  FreeBlock* next;
};

struct SlabPool::Slab {
  // In its block size's list of slabs with a free block.
  Slab* prev = nullptr;
  Slab* next = nullptr;
  bool listed = false;
  std::size_t block = 0;
  std::size_t live = 0;
  FreeBlock* freed = nullptr;
  // Blocks past this one have never been handed out (their pages never touched).
  char* fresh = nullptr;
  char* end = nullptr;

  static Slab* of(void* p) {
    const std::size_t into = reinterpret_cast<std::uintptr_t>(p) & (slab_bytes - 1);
    return reinterpret_cast<Slab*>(static_cast<char*>(p) - into);
  }
  bool full() const { return freed == nullptr && fresh + block > end; }
  // The blocks start after the header, on the grain.
  static std::size_t header_bytes() { return round_up(sizeof(Slab), grain); }
};

SlabPool::~SlabPool() {
  for (Slab* slab : open_) {
    while (slab != nullptr) {
      Slab* next = slab->next;
      ::munmap(slab, slab_bytes);
      slab = next;
    }
  }
}

SlabPool::Slab* SlabPool::new_slab(std::size_t block) {
  void* memory = map_aligned_slab();
  ++mapped_;
  auto* slab = new (memory) Slab();
  slab->block = block;
  slab->fresh = static_cast<char*>(memory) + Slab::header_bytes();
  slab->end = static_cast<char*>(memory) + slab_bytes;
  return slab;
}

void SlabPool::list(Slab* slab) {
  Slab*& head = open_[slab->block / grain - 1];
  slab->next = head;
  if (head != nullptr) head->prev = slab;
  head = slab;
  slab->listed = true;
}

void SlabPool::unlist(Slab* slab) {
  if (slab->prev != nullptr) slab->prev->next = slab->next;
  if (slab->next != nullptr) slab->next->prev = slab->prev;
  Slab*& head = open_[slab->block / grain - 1];
  if (head == slab) head = slab->next;
  slab->prev = slab->next = nullptr;
  slab->listed = false;
}

void* SlabPool::allocate(std::size_t bytes) {
  if (bytes > max_block) return ::operator new(bytes);
  const std::size_t block = round_up(bytes == 0 ? 1 : bytes, grain);
  const std::lock_guard lock(mutex_);
  Slab* slab = open_[block / grain - 1];
  if (slab == nullptr) {
    slab = new_slab(block);
    list(slab);
  }
  void* p = nullptr;
  if (slab->freed != nullptr) {
    p = slab->freed;
    slab->freed = slab->freed->next;
  } else {
    p = slab->fresh;
    slab->fresh += block;
  }
  ++slab->live;
  if (slab->full()) unlist(slab);
  return p;
}

void SlabPool::deallocate(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes > max_block) {
    ::operator delete(p);
    return;
  }
  const std::lock_guard lock(mutex_);
  Slab* slab = Slab::of(p);
  auto* block = static_cast<FreeBlock*>(p);
  block->next = slab->freed;
  slab->freed = block;
  --slab->live;
  if (!slab->listed) list(slab);
}

void SlabPool::trim() {
  const std::lock_guard lock(mutex_);
  for (Slab* slab : open_) {
    while (slab != nullptr) {
      Slab* next = slab->next;
      if (slab->live == 0) {
        unlist(slab);
        ::munmap(slab, slab_bytes);
        --mapped_;
      }
      slab = next;
    }
  }
}

std::size_t SlabPool::mapped_slabs() const {
  const std::lock_guard lock(mutex_);
  return mapped_;
}

SlabPool& connection_pool() {
  // Never destroyed: blocks may still be freed while the process ends.
  static SlabPool* const pool = new SlabPool();
  return *pool;
}

}  // namespace selvarin::alloc
