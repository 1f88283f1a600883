#pragma once
// A scorer whose scores are another's multiplied by a boost; the documents
// are the inner scorer's.

#include "quarlen/query/doc_set.h"

namespace zelkor::quarlen::query {

class BoostScorer final : public Scorer {
 public:
  BoostScorer(BoxedScorer inner, Score boost) : inner_(std::move(inner)), boost_(boost) {}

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
  Score score() override { return inner_->score() * boost_; }

  Score boost() const { return boost_; }
  Scorer& inner() { return *inner_; }

 private:
  BoxedScorer inner_;
  Score boost_;
};

}  // namespace zelkor::quarlen::query
