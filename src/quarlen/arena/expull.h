#pragma once
// ExpUnrolledLinkedList: an append-only byte list living in a MemoryArena,
// made of blocks whose capacity doubles so that a short list (most postings
// lists) costs one 12-byte allocation and a long one grows by 32 KiB steps.
//
//   block k = 3, 4, 5, ...   2^min(k, 15) data bytes, then a 4-byte link:
//                            the little-endian Addr of block k + 1
//
// The header is a plain value, itself stored inside arena values (postings
// recorders, column writers) and copied in and out byte for byte.

#include <cstdint>
#include <span>
#include <vector>

#include "quarlen/arena/memory_arena.h"

namespace zelkor::quarlen::arena {

struct ExpUnrolledLinkedList {
  static constexpr uint32_t kFirstBlockNum = 3;
  static constexpr uint32_t kMaxBlockBits = 15;

  uint32_t block_num = kFirstBlockNum - 1;  // the number of the last block
  Addr head;                                // first block; null while empty
  Addr tail;                                // where the next byte goes
  uint16_t remaining_cap = 0;               // free bytes in the last block

  static constexpr uint32_t block_capacity(uint32_t block_num) {
    return 1u << (block_num < kMaxBlockBits ? block_num : kMaxBlockBits);
  }

  // Appends every byte written so far to `out` (which is not cleared).
  void read_to_end(const MemoryArena& arena, std::vector<uint8_t>& out) const;
};

static_assert(std::is_trivially_copyable_v<ExpUnrolledLinkedList>);

// A list together with the arena it lives in, for appending.
class ExpUnrolledLinkedListWriter {
 public:
  ExpUnrolledLinkedListWriter(ExpUnrolledLinkedList& list, MemoryArena& arena) : list_(list), arena_(arena) {}

  void extend_from_slice(std::span<const uint8_t> bytes);
  // The engine's VInt code of `v` (1 to 5 bytes).
  void write_u32_vint(uint32_t v);

 private:
  void add_block();

  ExpUnrolledLinkedList& list_;
  MemoryArena& arena_;
};

}  // namespace zelkor::quarlen::arena
