#pragma once
// How a union of scorers turns the scores of the children standing on one
// document into the document's score.

#include "quarlen/common/doc_set.h"

namespace zelkor::quarlen::query {

class ScoreCombiner {
 public:
  virtual ~ScoreCombiner() = default;
  // Takes the current score of one matching child.
  virtual void update(Score child_score) = 0;
  virtual void clear() = 0;
  virtual Score score() const = 0;
};

// The sum of the children's scores, accumulated in a 32-bit float.
class SumCombiner final : public ScoreCombiner {
 public:
  void update(Score child_score) override { score_ += child_score; }
  void clear() override { score_ = 0.0f; }
  Score score() const override { return score_; }

 private:
  Score score_ = 0.0f;
};

// For unions that only enumerate documents: every document scores 1.0.
class DoNothingCombiner final : public ScoreCombiner {
 public:
  void update(Score) override {}
  void clear() override {}
  Score score() const override { return 1.0f; }
};

}  // namespace zelkor::quarlen::query
