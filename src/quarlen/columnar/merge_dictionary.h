#pragma once
// The merged dictionary of a Str or Bytes column: the union of the inputs'
// terms in byte order, each once, written as a void table, and for every
// input the new ordinal of each of its terms. In a shuffled merge a term is
// kept only when some input holding it has no alive set or uses it in an
// alive row; kept terms are numbered densely from 0.

#include <cstdint>
#include <utility>
#include <vector>

#include "quarlen/columnar/column.h"
#include "quarlen/columnar/merge_row_order.h"
#include "quarlen/common/bitset.h"
#include "quarlen/common/io_error.h"
#include "quarlen/common/writer.h"

namespace zelkor::quarlen::columnar {

struct TermOrdinalMapping {
  // Per input, indexed by its term ordinal: the merged ordinal (0 for a
  // dropped term, which no surviving row uses). Empty for an input without
  // the column.
  std::vector<std::vector<uint64_t>> new_ordinals;
};

// The terms of `column` some alive row uses. The column's ordinals must lie
// below its term count (checked before merging).
BitSet compute_term_bitset(const BytesColumn& column, const ReadOnlyBitSet& alive);

// Writes the merged dictionary to `sink`; returns its length and the
// mapping. `columns` has one slot per input. A dictionary that cannot be
// read, or whose terms are out of order or more than it announces, is an
// error (InvalidData for the last two); errors of `sink` come back
// unchanged.
IoResult<std::pair<uint32_t, TermOrdinalMapping>> merge_dictionaries(const std::vector<const BytesColumn*>& columns,
                                                                     const MergeRowOrder& order, Write& sink);

}  // namespace zelkor::quarlen::columnar
