/*
 * A stateless scorer that answers as an exhausted one from the start, so it can stand wherever a
 * scorer is required but nothing matches.
 */
#pragma once
// The scorer of no document.

#include <algorithm>

#include "quarlen/query/doc_set.h"

namespace zelkor::quarlen::query {

class EmptyScorer final : public Scorer {
 public:
  DocId advance() override { return TERMINATED; }
  DocId seek(DocId) override { return TERMINATED; }
  // The bound must not fall below the target: a target above TERMINATED comes back unchanged, a
  // smaller one gives TERMINATED.
  SeekProbe seek_danger(DocId target) override { return SeekProbe::Beyond(std::max(target, TERMINATED)); }
  size_t fill_buffer(DocBuffer&) override { return 0; }
  DocId doc() const override { return TERMINATED; }
  uint32_t size_hint() const override { return 0; }
  uint64_t cost() const override { return 0; }
  uint32_t count(const ReadOnlyBitSet&) override { return 0; }
  uint32_t count_including_deleted() override { return 0; }
  Score score() override { return 0.0f; }
};

}  // namespace zelkor::quarlen::query
