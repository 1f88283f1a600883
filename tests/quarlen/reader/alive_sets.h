#pragma once
// Alive sets built in memory, for tests that hand a reader its own deletes.

#include <cstdint>
#include <initializer_list>

#include "quarlen/common/bitset.h"
#include "quarlen/reader/alive_bitset.h"

namespace zelkor::quarlen::qtest {

// The documents below `max_doc`, all alive but `deleted`.
inline reader::AliveBitSet alive_except(uint32_t max_doc, std::initializer_list<DocId> deleted) {
  BitSet set = BitSet::with_max_value_and_full(max_doc);
  for (DocId d : deleted) set.remove(d);
  return reader::AliveBitSet(ReadOnlyBitSet::from(set));
}

}  // namespace zelkor::quarlen::qtest
