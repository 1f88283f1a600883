#pragma once
// The alive documents of a segment: a bitset over its documents (the
// segment's deleted-documents file is one) in which a set bit means the
// document is not deleted. The alive count is taken once, at opening.

#include <cstdint>

#include "quarlen/common/bitset.h"
#include "quarlen/common/doc_set.h"
#include "quarlen/common/io_error.h"
#include "quarlen/common/shared_bytes.h"

namespace zelkor::quarlen::reader {

class AliveBitSet {
 public:
  // The bytes of a deleted-documents file; a malformed bitset is refused
  // with the bitset's InvalidData error.
  static IoResult<AliveBitSet> open(SharedBytes bytes);
  explicit AliveBitSet(ReadOnlyBitSet bitset) : bitset_(std::move(bitset)), num_alive_docs_(bitset_.len()) {}

  // Documents at or past max_value() count as deleted.
  bool is_alive(DocId doc) const { return bitset_.contains(doc); }
  bool is_deleted(DocId doc) const { return !is_alive(doc); }
  uint32_t num_alive_docs() const { return num_alive_docs_; }
  // The number of documents the set covers.
  uint32_t max_value() const { return bitset_.max_value(); }
  const ReadOnlyBitSet& bitset() const { return bitset_; }

 private:
  ReadOnlyBitSet bitset_;
  uint32_t num_alive_docs_;
};

// The documents alive in both. Sets covering different numbers of documents
// are refused (InvalidInput).
IoResult<AliveBitSet> intersect_alive_bitsets(const AliveBitSet& a, const AliveBitSet& b);

}  // namespace zelkor::quarlen::reader
