#pragma once
// The builder's cache of written nodes: 10,000 buckets of 2 cells, the first
// cell of a bucket the most recently used. A node evicted from it is written
// again when it recurs, so the FST's bytes depend on exactly this sharing.
// A bucket's cells are made when the bucket is first used, so that a small
// transducer (a segment of a few documents has two) pays for the buckets it
// touches rather than for 20,000 cells; an unmade bucket acts as one whose
// cells are empty.

#include <cstdint>
#include <vector>

#include "quarlen/fst/node.h"

namespace zelkor::quarlen::fst {

class Registry {
 public:
  static constexpr size_t kBuckets = 10000;
  static constexpr size_t kCellsPerBucket = 2;

  Registry() : slot_of_bucket_(kBuckets, kNoSlot) {}

  struct Entry {
    bool found;
    uint64_t addr;  // the cached address when found
    size_t cell;    // else the cell to fill with the address once written
  };
  // Finds `node`, moving its cell to the front of its bucket; otherwise
  // takes over the bucket's least recently used cell for it.
  Entry entry(const NodeSpec& node);
  void set_addr(size_t cell, uint64_t addr) { cells_[cell].addr = addr; }

 private:
  struct CacheCell {
    NodeSpec node;
    uint64_t addr = NO_ADDR;  // never matches
  };
  static uint64_t hash(const NodeSpec& node);

  static constexpr uint32_t kNoSlot = UINT32_MAX;
  // By bucket, where its cells start in cells_ (in units of a bucket's
  // cells); kNoSlot until the bucket is first used.
  std::vector<uint32_t> slot_of_bucket_;
  std::vector<CacheCell> cells_;  // kCellsPerBucket per used bucket
};

}  // namespace zelkor::quarlen::fst
