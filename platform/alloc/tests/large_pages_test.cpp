// The large-page allocator behind a vector that grows from the heap into its
// own mapping and back: contents survive every move, in both directions.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/alloc/large_pages.hpp"

namespace selvarin::alloc {
namespace {

TEST(LargePages, AVectorKeepsItsContentsAcrossTheLargeBlockBoundary) {
  constexpr std::size_t large = LARGE_BLOCK_BYTES / sizeof(std::uint32_t);
  std::vector<std::uint32_t, LargePages<std::uint32_t>> v;
  for (std::uint32_t i = 0; i < 3 * large; ++i) v.push_back(i * 2654435761u);
  for (std::uint32_t i = 0; i < 3 * large; ++i) ASSERT_EQ(v[i], i * 2654435761u) << i;

  v.resize(16);
  v.shrink_to_fit();  // back to the heap
  for (std::uint32_t i = 0; i < 16; ++i) ASSERT_EQ(v[i], i * 2654435761u);

  std::vector<std::uint32_t, LargePages<std::uint32_t>> copy(v.begin(), v.end());
  copy.reserve(large);  // exactly at the boundary: a mapping
  EXPECT_EQ(copy, v);
}

}  // namespace
}  // namespace selvarin::alloc
