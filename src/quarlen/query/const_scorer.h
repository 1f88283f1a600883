#pragma once
// Every document of a doc set with one constant score.

#include "quarlen/query/forwarding_scorer.h"

namespace zelkor::quarlen::query {

class ConstScorer final : public ForwardingScorer<DocSet> {
 public:
  ConstScorer(std::unique_ptr<DocSet> inner, Score score) : ForwardingScorer(std::move(inner)), score_(score) {}

  Score score() override { return score_; }

 private:
  Score score_;
};

}  // namespace zelkor::quarlen::query
