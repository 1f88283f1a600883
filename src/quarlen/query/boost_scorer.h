#pragma once
// A scorer whose scores are another's multiplied by a boost; the documents
// are the inner scorer's.

#include "quarlen/query/forwarding_scorer.h"

namespace zelkor::quarlen::query {

class BoostScorer final : public ForwardingScorer<Scorer> {
 public:
  BoostScorer(BoxedScorer inner, Score boost) : ForwardingScorer(std::move(inner)), boost_(boost) {}

  Score score() override { return inner_->score() * boost_; }

  Score boost() const { return boost_; }
  Scorer& inner() { return *inner_; }

 private:
  Score boost_;
};

}  // namespace zelkor::quarlen::query
