/*
 * Appends bytes to a chain of arena blocks and copies them back in order. Appending fills the last
 * block and links another when more bytes arrive; reading follows the links from the head,
 * deriving block sizes from their numbers. No length is stored in the blocks, so the header must
 * stay in step with the arena.
 */
#include "quarlen/arena/expull.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "quarlen/common/vint.h"

namespace zelkor::quarlen::arena {

void ExpUnrolledLinkedListWriter::add_block() {
  if (list_.block_num == 0xFFFFFFFF) fatal("ExpUnrolledLinkedList block count overflow - exceeded 4 billion blocks");
  ++list_.block_num;
  const uint32_t size = ExpUnrolledLinkedList::block_capacity(list_.block_num);
  const Addr block = arena_.allocate(size + 4);
  if (list_.head.is_null()) {
    list_.head = block;
  } else {
    // The tail sits on the full block's link slot.
    arena_.write<uint32_t>(list_.tail, block.value());
  }
  list_.tail = block;
  // The largest capacity, 2^15 = 32768, still fits in 16 bits.
  list_.remaining_cap = static_cast<uint16_t>(size);
}

void ExpUnrolledLinkedListWriter::extend_from_slice(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    // An exactly filled block gets no successor until another byte arrives, so its link may still
    // be unset.
    if (list_.remaining_cap == 0) add_block();
    const size_t n = std::min<size_t>(list_.remaining_cap, bytes.size());
    arena_.write_bytes(list_.tail, bytes.first(n));
    list_.tail = list_.tail.offset(static_cast<uint32_t>(n));
    list_.remaining_cap = static_cast<uint16_t>(list_.remaining_cap - n);
    bytes = bytes.subspan(n);
  }
}

void ExpUnrolledLinkedListWriter::write_u32_vint(uint32_t v) {
  std::array<uint8_t, 5> buf;
  const size_t n = serialize_vint_u32(v, buf);
  extend_from_slice(std::span(buf).first(n));
}

void ExpUnrolledLinkedList::read_to_end(const MemoryArena& arena, std::vector<uint8_t>& out) const {
  if (head.is_null()) return;
  const uint32_t last = block_capacity(block_num);
  // Without this check the unsigned subtraction for the last block's length could wrap.
  if (remaining_cap > last) {
    fatal(fmt::format("ExpUnrolledLinkedList metadata corruption detected: remaining_cap ({}) > block_size ({}). "
                      "This indicates a serious bug, please report! (block_num={}, head={}, tail={})",
                      remaining_cap, last, block_num, head.debug(), tail.debug()));
  }
  Addr block = head;
  for (uint32_t k = kFirstBlockNum; k < block_num; ++k) {
    const uint32_t size = block_capacity(k);
    const auto data = arena.slice(block, size);
    out.insert(out.end(), data.begin(), data.end());
    block = Addr(arena.read<uint32_t>(block.offset(size)));
  }
  // After 10 bytes, block 3 holds 8 and block 4 has 14 of 16 free, so 2 are copied here.
  const auto data = arena.slice(block, last - remaining_cap);
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace zelkor::quarlen::arena
