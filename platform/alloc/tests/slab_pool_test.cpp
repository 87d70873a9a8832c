// The slab pool: blocks of every size keep what is written into them, and the
// slabs of a burst go back to the system once it has been freed and trimmed,
// while a slab that still holds one block stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/alloc/slab_pool.hpp"

namespace selvarin::alloc {
namespace {

struct Block {
  void* p;
  std::size_t bytes;
};

std::vector<Block> take(SlabPool& pool, std::size_t count, std::size_t bytes) {
  std::vector<Block> blocks;
  for (std::size_t i = 0; i < count; ++i) blocks.push_back({pool.allocate(bytes), bytes});
  return blocks;
}

void fill(const Block& b, unsigned char seed) {
  std::memset(b.p, seed, b.bytes);
}

bool holds(const Block& b, unsigned char seed) {
  const auto* bytes = static_cast<const unsigned char*>(b.p);
  return std::all_of(bytes, bytes + b.bytes, [seed](unsigned char c) { return c == seed; });
}

TEST(SlabPool, BlocksOfEverySizeAreAlignedApartAndKeepTheirContents) {
  SlabPool pool;
  std::vector<Block> blocks;
  // Every size up to the largest the slabs serve, one past it, and enough of
  // one size to fill several slabs.
  for (std::size_t bytes = 1; bytes <= SlabPool::max_block + 1; bytes += 7)
    blocks.push_back({pool.allocate(bytes), bytes});
  for (const Block& b : take(pool, 3 * SlabPool::slab_bytes / 96, 96)) blocks.push_back(b);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(blocks[i].p) % SlabPool::grain, 0u) << i;
    fill(blocks[i], static_cast<unsigned char>(i));
  }
  for (std::size_t i = 0; i < blocks.size(); ++i)
    ASSERT_TRUE(holds(blocks[i], static_cast<unsigned char>(i))) << i;
  // A freed block is handed out again, and the others are untouched by it.
  pool.deallocate(blocks[5].p, blocks[5].bytes);
  void* again = pool.allocate(blocks[5].bytes);
  EXPECT_EQ(again, blocks[5].p);
  fill({again, blocks[5].bytes}, 0xee);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i != 5) {
      ASSERT_TRUE(holds(blocks[i], static_cast<unsigned char>(i))) << i;
    }
  }
  for (const Block& b : blocks) pool.deallocate(b.p, b.bytes);
}

TEST(SlabPool, ABurstFreedAndTrimmedGivesItsSlabsBack) {
  SlabPool pool;
  // Ten slabs' worth, the header of each slab taking less than one block.
  const std::size_t per_slab = SlabPool::slab_bytes / 288;
  std::vector<Block> burst = take(pool, 10 * per_slab, 288);
  std::vector<Block> small = take(pool, 1000, 72);
  const std::size_t mapped = pool.mapped_slabs();
  EXPECT_GE(mapped, 11u);
  // Freed but not trimmed: kept for the next burst, which maps nothing more.
  for (const Block& b : burst) pool.deallocate(b.p, b.bytes);
  EXPECT_EQ(pool.mapped_slabs(), mapped);
  burst = take(pool, 10 * per_slab, 288);
  EXPECT_EQ(pool.mapped_slabs(), mapped);
  // Trimmed with one block of the burst left: only that block's slab stays.
  for (std::size_t i = 1; i < burst.size(); ++i) pool.deallocate(burst[i].p, burst[i].bytes);
  pool.trim();
  EXPECT_EQ(pool.mapped_slabs(), mapped - 9);
  pool.deallocate(burst[0].p, burst[0].bytes);
  for (const Block& b : small) pool.deallocate(b.p, b.bytes);
  pool.trim();
  EXPECT_EQ(pool.mapped_slabs(), 0u);
}

TEST(SlabPool, BlocksFreedOnAnotherThread) {
  SlabPool pool;
  std::vector<Block> blocks = take(pool, 4000, 192);
  std::thread other([&] {
    for (const Block& b : blocks) pool.deallocate(b.p, b.bytes);
  });
  std::vector<Block> mine = take(pool, 4000, 48);
  other.join();
  for (const Block& b : mine) pool.deallocate(b.p, b.bytes);
  pool.trim();
  EXPECT_EQ(pool.mapped_slabs(), 0u);
}

}  // namespace
}  // namespace selvarin::alloc
