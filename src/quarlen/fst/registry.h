#pragma once
// The builder's cache of written nodes: 10,000 buckets of 2 cells, the first
// cell of a bucket the most recently used. A node evicted from it is written
// again when it recurs, so the FST's bytes depend on exactly this sharing.

#include <cstdint>
#include <vector>

#include "quarlen/fst/node.h"

namespace zelkor::quarlen::fst {

class Registry {
 public:
  static constexpr size_t kBuckets = 10000;
  static constexpr size_t kCellsPerBucket = 2;

  Registry() : cells_(kBuckets * kCellsPerBucket) {}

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

  std::vector<CacheCell> cells_;
};

}  // namespace zelkor::quarlen::fst
