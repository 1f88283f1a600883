#pragma once
// Zero-filled memory for the arena's pages, which are filled from their
// start: a small segment writes the first few kilobytes of each. A large
// block is mapped from the system: its pages read as zero and cost nothing
// until written. calloc would not do: once a block of that size has gone
// back to the heap, glibc serves the next from the heap too and clears
// every byte of it, a megabyte a page however little the segment holds.

#include <cstddef>
#include <memory>

namespace zelkor::quarlen::arena {

// Frees what zeroed_allocate gave, knowing its size.
struct ZeroedFree {
  size_t bytes = 0;
  void operator()(void* p) const;
};

// `bytes` zeroed bytes, aligned for any type; null when the system refuses.
void* zeroed_allocate(size_t bytes);

}  // namespace zelkor::quarlen::arena
