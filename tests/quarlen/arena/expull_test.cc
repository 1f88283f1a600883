/*
 * Checks byte lists that grow in linked blocks inside a MemoryArena, which several lists can
 * share. Each append makes a writer from a list and its arena, and read_to_end collects the bytes
 * of all blocks in order. The bytes live in the arena and not in the list, so a list must be read
 * with the arena it was written to. Contents are compared with plain strings, the block layout
 * with exact addresses.
 */
#include "quarlen/arena/expull.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "quarlen/common/vint.h"

namespace zelkor::quarlen::arena {
namespace {

std::string read_all(const ExpUnrolledLinkedList& list, const MemoryArena& arena) {
  std::vector<uint8_t> out;
  list.read_to_end(arena, out);
  return std::string(out.begin(), out.end());
}

void append(ExpUnrolledLinkedList& list, MemoryArena& arena, const std::string& s) {
  ExpUnrolledLinkedListWriter(list, arena)
      .extend_from_slice({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

TEST(ExpullTest, EmptyListReadsNothingAndOwnsNothing) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  // Numbering starts at 2, so the first block allocated is number 3, with 2^3 data bytes.
  EXPECT_EQ(list.block_num, 2u);
  EXPECT_EQ(read_all(list, arena), "");
  EXPECT_EQ(arena.mem_usage(), 0u);
}

TEST(ExpullTest, FirstBlockHoldsEightBytesThenSixteen) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  append(list, arena, "a");
  // One byte costs one 12-byte allocation: 8 data bytes and the link.
  EXPECT_EQ(arena.allocate(1), Addr(12));
  append(list, arena, "bcdefgh");
  EXPECT_EQ(list.block_num, 3u);
  // The block is exactly full, yet no new one is taken until the next byte arrives.
  EXPECT_EQ(list.remaining_cap, 0);
  append(list, arena, "i");
  EXPECT_EQ(list.block_num, 4u);
  EXPECT_EQ(list.remaining_cap, 15);
  // Block 4 was allocated after the probe byte at 12, and linked from block 3.
  EXPECT_EQ(arena.read<uint32_t>(Addr(8)), 13u);
  EXPECT_EQ(read_all(list, arena), "abcdefghi");
}

// Interleaved lists against strings, long enough to pass block 15.
TEST(ExpullTest, ManyListsAgainstStrings) {
  std::mt19937_64 rng(7);
  MemoryArena arena;
  std::vector<ExpUnrolledLinkedList> lists(5);
  std::vector<std::string> model(5);
  for (int step = 0; step < 4000; ++step) {
    const size_t i = rng() % lists.size();
    // List 0 gets up to 599 bytes at a time and the others up to 39, which carries list 0 past
    // block 16, where the capacity checked below stays at 2^15.
    std::string chunk(rng() % (i == 0 ? 600 : 40), '\0');
    for (char& c : chunk) c = static_cast<char>(rng());
    append(lists[i], arena, chunk);
    model[i] += chunk;
    if (step % 7 == 0) {
      const uint32_t v = static_cast<uint32_t>(rng() >> (rng() % 32));
      ExpUnrolledLinkedListWriter(lists[i], arena).write_u32_vint(v);
      std::array<uint8_t, 5> buf;
      model[i].append(reinterpret_cast<const char*>(buf.data()), serialize_vint_u32(v, buf));
    }
  }
  ASSERT_GT(lists[0].block_num, 16u);
  EXPECT_EQ(ExpUnrolledLinkedList::block_capacity(lists[0].block_num), 32768u);
  for (size_t i = 0; i < lists.size(); ++i) EXPECT_EQ(read_all(lists[i], arena), model[i]) << i;
}

TEST(ExpullTest, ReadAppendsToOutput) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  append(list, arena, "xyz");
  std::vector<uint8_t> out{'>'};
  list.read_to_end(arena, out);
  EXPECT_EQ(std::string(out.begin(), out.end()), ">xyz");
}

TEST(ExpullDeathTest, CorruptMetadataIsFatal) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  append(list, arena, "a");
  // Block 3 has 8 data bytes, so 9 free ones would make its filled length negative; reading must
  // abort and print the fields.
  list.remaining_cap = 9;
  std::vector<uint8_t> out;
  EXPECT_DEATH(list.read_to_end(arena, out),
               "remaining_cap \\(9\\) > block_size \\(8\\).*block_num=3, head=Addr\\(0\\), tail=Addr\\(1\\)");
}

}  // namespace
}  // namespace zelkor::quarlen::arena
