#include "quarlen/arena/memory_arena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace zelkor::quarlen::arena {
namespace {

constexpr uint32_t kPage = MemoryArena::kPageSize;

TEST(MemoryArenaTest, NewArenaOwnsNoPage) {
  MemoryArena arena;
  EXPECT_EQ(arena.mem_usage(), 0u);
  EXPECT_EQ(arena.allocate(10), Addr(0));
  EXPECT_EQ(arena.mem_usage(), size_t{kPage});
}

TEST(MemoryArenaTest, AllocationEndingAtPageEndStaysInItsPage) {
  MemoryArena arena;
  ASSERT_EQ(arena.allocate(1000), Addr(0));
  EXPECT_EQ(arena.allocate(kPage - 1000), Addr(1000));  // ends exactly at 1 MiB
  EXPECT_EQ(arena.num_pages(), 1u);
  // Nothing is left: the next byte opens page 1 with the request as its use.
  EXPECT_EQ(arena.allocate(1), Addr::from_page(1, 0));
  EXPECT_EQ(arena.allocate(5), Addr::from_page(1, 1));
}

TEST(MemoryArenaTest, AllocationOneByteTooLongOpensANewPage) {
  MemoryArena arena;
  ASSERT_EQ(arena.allocate(kPage - 10), Addr(0));
  const Addr a = arena.allocate(11);
  EXPECT_EQ(a, Addr::from_page(1, 0));
  EXPECT_EQ(a.page_id(), 1u);
  EXPECT_EQ(arena.allocate(kPage - 11), Addr::from_page(1, 11));
  EXPECT_EQ(arena.num_pages(), 2u);
  EXPECT_EQ(arena.mem_usage(), 2 * size_t{kPage});
}

TEST(MemoryArenaTest, BytesAreZeroedAndKeptPerAddress) {
  MemoryArena arena;
  const Addr a = arena.allocate(8);
  EXPECT_EQ(arena.read<uint64_t>(a), 0u);
  arena.write<uint64_t>(a, 0x1122334455667788);
  const Addr b = arena.add_page(3);
  arena.write<uint16_t>(b.offset(1), 0xBEEF);  // unaligned
  EXPECT_EQ(arena.read<uint64_t>(a), 0x1122334455667788u);
  EXPECT_EQ(arena.read<uint16_t>(b.offset(1)), 0xBEEF);
  EXPECT_EQ(Addr(123).debug(), "Addr(123)");
  EXPECT_TRUE(Addr::null().is_null());
  EXPECT_EQ(Addr::null().value(), 0xFFFFFFFFu);
}

TEST(MemoryArenaDeathTest, PageLimit) {
  EXPECT_DEATH(
      {
        MemoryArena arena;
        // The limit is counted, not the memory: pages are never touched.
        for (uint32_t i = 0; i <= MemoryArena::kMaxPages; ++i) arena.add_page(0);
      },
      "assertion failed: page_id < 4096");
}

// Every block reads as zero, also one of a size that was just written
// over and given back (the heap and the system's mappings both serve).
TEST(ZeroedMemoryTest, BlocksReadAsZeroAfterTheirSizeWasUsed) {
  for (const size_t bytes : {size_t{1}, size_t{4096}, size_t{(64 << 10) - 8}, size_t{64 << 10}, size_t{kPage},
                             size_t{4 << 20}}) {
    SCOPED_TRACE(bytes);
    for (int round = 0; round < 2; ++round) {
      std::unique_ptr<uint8_t, ZeroedFree> block(static_cast<uint8_t*>(zeroed_allocate(bytes)), ZeroedFree{bytes});
      ASSERT_NE(block, nullptr);
      for (size_t i = 0; i < bytes; i += 511) ASSERT_EQ(block.get()[i], 0) << "at " << i;
      ASSERT_EQ(block.get()[bytes - 1], 0);
      std::memset(block.get(), 0xA5, bytes);
    }
  }
}

}  // namespace
}  // namespace zelkor::quarlen::arena
