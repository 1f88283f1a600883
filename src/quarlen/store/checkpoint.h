#pragma once
// Checkpoint: the documents [doc_start, doc_end) and the bytes
// [byte_start, byte_end) of one stored block (skip layer 0), or of one block
// of the skip layer below (layers 1 and up).

#include <cstdint>
#include <string>

namespace zelkor::quarlen::store {

struct Checkpoint {
  uint32_t doc_start = 0;
  uint32_t doc_end = 0;
  uint64_t byte_start = 0;
  uint64_t byte_end = 0;

  // Consecutive checkpoints of one layer follow each other.
  bool follows(const Checkpoint& prev) const { return doc_start == prev.doc_end && byte_start == prev.byte_end; }
  // (doc=[0..10), bytes=[0..100))
  std::string debug() const;
  bool operator==(const Checkpoint&) const = default;
};

}  // namespace zelkor::quarlen::store
