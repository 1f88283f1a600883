#pragma once
// Doc sets and scorers: forward-only iterators over the documents of one
// segment in increasing DocId order. A new doc set already stands on its
// first document (TERMINATED when it has none) and keeps answering
// TERMINATED once exhausted.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "quarlen/common/bitset.h"
#include "quarlen/common/doc_set.h"
#include "quarlen/common/error.h"

namespace zelkor::quarlen::query {

// The capacity of the buffer fill_buffer fills and for_each_no_score hands on.
inline constexpr size_t DOC_BUFFER_LEN = 64;
using DocBuffer = std::array<DocId, DOC_BUFFER_LEN>;

// What seek_danger found: the target itself, or a bound such that no
// document of the set lies in [target, bound).
struct SeekProbe {
  bool found = false;
  DocId bound = 0;

  static constexpr SeekProbe Found() { return {true, 0}; }
  static constexpr SeekProbe Beyond(DocId bound) { return {false, bound}; }
  friend constexpr bool operator==(const SeekProbe&, const SeekProbe&) = default;
};

class DocSet {
 public:
  virtual ~DocSet() = default;

  // The next document, TERMINATED when none is left.
  virtual DocId advance() = 0;
  // REQUIRES: doc() <= target <= TERMINATED. The first document at or after
  // target; no move when doc() already reaches it.
  virtual DocId seek(DocId target);
  // Found: the set holds target and stands on it as after seek(target).
  // Beyond(b): no document in [target, b); the position is then unspecified
  // and only seek or seek_danger with a target >= b may follow. A target at
  // or above TERMINATED gives Beyond(target) without moving.
  virtual SeekProbe seek_danger(DocId target);
  // Writes the current document and the following ones, at most 64, and
  // leaves the set on the first document not written. 0 once exhausted.
  virtual size_t fill_buffer(DocBuffer& buffer);
  virtual DocId doc() const = 0;
  virtual uint32_t size_hint() const = 0;
  virtual uint64_t cost() const { return size_hint(); }
  // Both counts start at the current document and consume the set.
  virtual uint32_t count(const ReadOnlyBitSet& alive);
  virtual uint32_t count_including_deleted();
  // Damaged postings met while moving end the set (it reports TERMINATED)
  // and are kept here, so the weight driving it can return them.
  virtual Result<void> status() const { return {}; }
};

class Scorer : public DocSet {
 public:
  // The current document's score; meaningful only before TERMINATED.
  virtual Score score() = 0;
};

using BoxedScorer = std::unique_ptr<Scorer>;

// The concrete type behind a boxed scorer, or null.
template <class T>
T* scorer_as(Scorer& s) {
  return dynamic_cast<T*>(&s);
}
template <class T>
bool scorer_is(const Scorer& s) {
  return dynamic_cast<const T*>(&s) != nullptr;
}

}  // namespace zelkor::quarlen::query
