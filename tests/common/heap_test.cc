// With large blocks kept off the heap, a large block freed goes back to the
// system, and a later one of a smaller size is mapped again rather than
// carved out of a heap that keeps it after its free.

#include "common/heap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#include <malloc.h>

namespace zelkor::common {
namespace {

size_t mapped_bytes() { return ::mallinfo2().hblkhd; }

TEST(Heap, FreedLargeBlocksDoNotMoveTheThreshold) {
  keep_large_blocks_off_the_heap();
  // Left to itself, freeing this mapping would raise the threshold to its
  // size, and the next block below it would come from the heap.
  void* big = std::malloc(16u << 20);
  ASSERT_NE(big, nullptr);
  std::memset(big, 1, 16u << 20);
  std::free(big);
  const size_t before = mapped_bytes();
  void* later = std::malloc(4u << 20);
  ASSERT_NE(later, nullptr);
  EXPECT_GE(mapped_bytes(), before + (4u << 20));
  std::free(later);
  EXPECT_EQ(mapped_bytes(), before);
  // Below the threshold a block stays on the heap.
  void* small = std::malloc(kLargeBlockBytes / 4);
  EXPECT_EQ(mapped_bytes(), before);
  std::free(small);
}

}  // namespace
}  // namespace zelkor::common
#endif
