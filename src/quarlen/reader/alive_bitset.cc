/*
 * Wraps bitsets, read from bytes or intersected from two sets, through the constructor that counts
 * the alive documents anew.
 */
#include "quarlen/reader/alive_bitset.h"

namespace zelkor::quarlen::reader {

IoResult<AliveBitSet> AliveBitSet::open(SharedBytes bytes) {
  return AliveBitSet(ZK_TRY(ReadOnlyBitSet::open(std::move(bytes))));
}

IoResult<AliveBitSet> intersect_alive_bitsets(const AliveBitSet& a, const AliveBitSet& b) {
  return AliveBitSet(ZK_TRY(intersect_bitsets(a.bitset(), b.bitset())));
}

}  // namespace zelkor::quarlen::reader
