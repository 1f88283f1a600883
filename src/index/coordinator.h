#pragma once
// The two routines of the similarity search that work from the stored
// objects themselves: listing the candidates, and scoring one candidate from
// its stored version as of the search's snapshot. The kernel reaches them
// through `IndexLayer` (index/index_layer.h), whose members of the same names
// state what they do.

#include <vector>

#include "index_api/coordinator.h"
#include "model/error.h"
#include "model/koid.h"

namespace zelkor::index {

model::Result<std::vector<Candidate>> list_candidates(const kernel::SimilarityScope* scope,
                                                      kernel::KnowledgeRepository& repo);

model::Result<void> score_candidate(const kernel::Kernel& kernel, const model::KOID& koid, bool deleted,
                                    const ScoringContext& ctx, std::vector<ScoredCandidate>& out);

}  // namespace zelkor::index
