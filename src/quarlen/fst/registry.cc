/*
 * Finds a node in a two-cell bucket chosen by its hash, so that an equal node already written can
 * be reused by address. A miss claims a cell and returns its index; the caller writes the node,
 * then passes that index to set_addr, and until then the cell cannot match.
 */
#include "quarlen/fst/registry.h"

#include <algorithm>

namespace zelkor::quarlen::fst {

uint64_t Registry::hash(const NodeSpec& node) {
  // FNV-1a over 64-bit words.
  constexpr uint64_t kPrime = 0x100000001b3;
  uint64_t h = 0xcbf29ce484222325;
  auto mix = [&](uint64_t w) { h = (h ^ w) * kPrime; };
  mix(node.is_final ? 1 : 0);
  mix(node.final_output);
  for (const Transition& t : node.transitions) {
    mix(t.input);
    mix(t.output);
    mix(t.addr);
  }
  return h;
}

Registry::Entry Registry::entry(const NodeSpec& node) {
  uint32_t& slot = slot_of_bucket_[hash(node) % kBuckets];
  if (slot == kNoSlot) {
    slot = static_cast<uint32_t>(cells_.size() / kCellsPerBucket);
    // Must precede taking `bucket`, as growing the vector may move the cells; callers get an index
    // for the same reason.
    cells_.resize(cells_.size() + kCellsPerBucket);
  }
  const size_t first = size_t{slot} * kCellsPerBucket;
  auto bucket = cells_.begin() + static_cast<ptrdiff_t>(first);
  for (size_t i = 0; i < kCellsPerBucket; ++i) {
    if (bucket[i].addr != NO_ADDR && bucket[i].node == node) {
      const uint64_t addr = bucket[i].addr;
      // Swaps the cells when i is 1 and does nothing when i is 0.
      std::rotate(bucket, bucket + i, bucket + i + 1);
      return {true, addr, first};
    }
  }
  // Replace the least recently used cell and make it the first.
  std::rotate(bucket, bucket + (kCellsPerBucket - 1), bucket + kCellsPerBucket);
  bucket[0].node = node;
  bucket[0].addr = NO_ADDR;  // until the node is written
  return {false, 0, first};
}

}  // namespace zelkor::quarlen::fst
