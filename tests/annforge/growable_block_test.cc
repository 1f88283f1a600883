// The growable block keeps every byte written across growths that remap it,
// reads as zero past what was written, and starts from zeros again after a
// release.

#include "annforge/growable_block.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>

namespace zelkor::annforge {
namespace {

uint8_t byte_at(size_t i) { return static_cast<uint8_t>(i * 131 + 7); }

TEST(GrowableBlock, KeepsItsBytesAndZerosAcrossGrowths) {
  GrowableBlock block;
  EXPECT_EQ(block.data(), nullptr);
  size_t written = 0;
  // A mapping taken right after each growth keeps some of the next ones
  // from growing in place, so the block also moves.
  std::vector<std::pair<void*, size_t>> neighbours;
  for (size_t want : {1ul, 4095ul, 4097ul, 100000ul, 1ul << 20, 3ul << 20, 5ul << 20}) {
    block.reserve(want);
    ASSERT_GE(block.capacity(), want);
    auto* p = reinterpret_cast<uint8_t*>(block.data());
    for (size_t i = 0; i < written; ++i) ASSERT_EQ(p[i], byte_at(i)) << "byte " << i << " at " << want;
    for (size_t i = written; i < block.capacity(); ++i) ASSERT_EQ(p[i], 0) << "byte " << i << " at " << want;
    for (size_t i = written; i < want; ++i) p[i] = byte_at(i);
    written = want;
    void* n = ::mmap(p + block.capacity(), 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(n, MAP_FAILED);
    neighbours.emplace_back(n, 4096);
  }
  block.reserve(written / 2);  // never shrinks
  EXPECT_EQ(reinterpret_cast<uint8_t*>(block.data())[written - 1], byte_at(written - 1));

  GrowableBlock moved(std::move(block));
  EXPECT_EQ(block.data(), nullptr);
  EXPECT_EQ(block.capacity(), 0u);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(moved.data())[12345], byte_at(12345));

  moved.release();
  EXPECT_EQ(moved.capacity(), 0u);
  moved.reserve(8192);
  for (size_t i = 0; i < 8192; ++i) ASSERT_EQ(reinterpret_cast<uint8_t*>(moved.data())[i], 0);
  for (auto [n, len] : neighbours) ::munmap(n, len);
}

}  // namespace
}  // namespace zelkor::annforge
