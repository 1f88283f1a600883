#pragma once
// The base of scorers that keep another doc set's documents and change only
// the score: every doc-set operation goes to the inner set.

#include <memory>

#include "quarlen/query/doc_set.h"

namespace zelkor::quarlen::query {

template <class Inner>
class ForwardingScorer : public Scorer {
 public:
  explicit ForwardingScorer(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}

  DocId advance() override { return inner_->advance(); }
  DocId seek(DocId target) override { return inner_->seek(target); }
  SeekProbe seek_danger(DocId target) override { return inner_->seek_danger(target); }
  size_t fill_buffer(DocBuffer& buffer) override { return inner_->fill_buffer(buffer); }
  DocId doc() const override { return inner_->doc(); }
  uint32_t size_hint() const override { return inner_->size_hint(); }
  uint64_t cost() const override { return inner_->cost(); }
  uint32_t count(const ReadOnlyBitSet& alive) override { return inner_->count(alive); }
  uint32_t count_including_deleted() override { return inner_->count_including_deleted(); }
  Result<void> status() const override { return inner_->status(); }

 protected:
  std::unique_ptr<Inner> inner_;
};

}  // namespace zelkor::quarlen::query
