#pragma once
// The documents of a required scorer, each scored as its required score
// plus the optional scorer's when that stands on it too. The optional side
// moves only when a score is asked for.

#include <optional>

#include "quarlen/query/doc_set.h"

namespace zelkor::quarlen::query {

class RequiredOptionalScorer final : public Scorer {
 public:
  RequiredOptionalScorer(BoxedScorer required, BoxedScorer optional)
      : required_(std::move(required)), optional_(std::move(optional)) {}

  DocId advance() override {
    cached_.reset();
    return required_->advance();
  }
  DocId seek(DocId target) override {
    cached_.reset();
    return required_->seek(target);
  }
  SeekProbe seek_danger(DocId target) override {
    cached_.reset();
    return required_->seek_danger(target);
  }
  DocId doc() const override { return required_->doc(); }
  uint32_t size_hint() const override { return required_->size_hint(); }
  uint64_t cost() const override { return required_->cost(); }
  Result<void> status() const override {
    if (auto st = required_->status(); !st) return st;
    return optional_->status();
  }
  Score score() override {
    if (cached_) return *cached_;
    const DocId d = required_->doc();
    Score s = 0.0f + required_->score();
    if (optional_->doc() <= d && optional_->seek(d) == d) s += optional_->score();
    cached_ = s;
    return s;
  }

 private:
  std::optional<Score> cached_;
  BoxedScorer required_;
  BoxedScorer optional_;
};

}  // namespace zelkor::quarlen::query
