#include "quarlen/arena/memory_arena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "quarlen/arena/zeroed_memory.h"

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

// A dropped arena's page comes back to the next arena all zero when no more
// than its first quarter was handed out (and written over); a page written
// further goes back to the system.
TEST(MemoryArenaTest, PagesOfADroppedArenaAreTakenAgainCleared) {
  struct Case {
    std::vector<uint32_t> allocations;  // each written over with 0xA5
    bool kept;
  };
  const Case cases[] = {
      {{}, true},  // a page opened for nothing
      {{1}, true},
      {{8, 4096, 3}, true},
      {{MemoryArena::kKeptWritten - 1, 1}, true},
      {{MemoryArena::kKeptWritten, 1}, false},
      {{kPage}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.allocations));
    const uint8_t* page = nullptr;
    size_t before = 0;
    {
      MemoryArena arena;
      if (c.allocations.empty()) arena.add_page(0);
      for (const uint32_t len : c.allocations) {
        const Addr a = arena.allocate(len);
        ASSERT_EQ(a.page_id(), 0u);
        std::memset(arena.bytes_mut(a), 0xA5, len);
      }
      page = arena.bytes(Addr(0));
      // Room for one more (a page written whole is never kept).
      for (size_t i = 0; i < MemoryArena::kKeptPages && MemoryArena::kept_pages() >= MemoryArena::kKeptPages; ++i) {
        MemoryArena().add_page(kPage);
      }
      before = MemoryArena::kept_pages();
    }
    EXPECT_EQ(MemoryArena::kept_pages(), before + (c.kept ? 1 : 0));
    MemoryArena next;
    next.add_page(0);
    if (c.kept) {
      EXPECT_EQ(next.bytes(Addr(0)), page) << "the page was not taken again";
    }
    const uint8_t* bytes = next.bytes(Addr(0));
    for (uint32_t i = 0; i < kPage; ++i) ASSERT_EQ(bytes[i], 0) << "at " << i;
  }
}

// However many pages arenas drop, the pool keeps kKeptPages, and every page
// an arena opens reads as zero, taken again or new.
TEST(MemoryArenaTest, PoolKeepsABoundedNumberOfPages) {
  constexpr size_t kPages = 3 * MemoryArena::kKeptPages;
  for (int round = 0; round < 2; ++round) {  // the second takes what the first gave back
    SCOPED_TRACE(round);
    MemoryArena arena;
    for (size_t i = 0; i < kPages; ++i) {
      const Addr a = arena.add_page(64);
      const uint8_t* bytes = arena.bytes(a);
      for (uint32_t j = 0; j < kPage; j += 16) ASSERT_EQ(bytes[j], 0) << "page " << i << " at " << j;
      std::memset(arena.bytes_mut(a), 0x5A, 64);
    }
  }
  EXPECT_EQ(MemoryArena::kept_pages(), MemoryArena::kKeptPages);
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
