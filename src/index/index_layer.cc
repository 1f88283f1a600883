/*
 * Adapts the IndexLayer interface to this namespace's property index class and free functions,
 * adding no logic: arguments, results and errors pass straight through.
 */
#include "index/index_layer.h"

#include <utility>

#include "index/coordinator.h"
#include "index/property_index.h"

namespace zelkor::index {

namespace {

class Layer final : public IndexLayer {
 public:
  std::shared_ptr<Index> property_index(std::string name, std::string type_name,
                                        std::vector<std::string> properties) const override {
    // Each call makes a separate index, even for a name already used; nothing here keeps it.
    return std::make_shared<PropertyIndex>(std::move(name), std::move(type_name), std::move(properties));
  }
  model::Result<std::vector<Candidate>> list_candidates(const kernel::SimilarityScope* scope,
                                                        kernel::KnowledgeRepository& repo) const override {
    // The qualifier matters: unqualified, the name would find this member first and recurse
    // without end. The same holds for score_candidate below.
    return index::list_candidates(scope, repo);
  }
  model::Result<void> score_candidate(const kernel::Kernel& kernel, const model::KOID& koid, bool deleted,
                                      const ScoringContext& ctx, std::vector<ScoredCandidate>& out) const override {
    return index::score_candidate(kernel, koid, deleted, ctx, out);
  }
};

}  // namespace

std::shared_ptr<const IndexLayer> index_layer() {
  // Built once, on the first call, even when threads race to it; later calls copy the same
  // pointer.
  static const auto layer = std::make_shared<const Layer>();
  return layer;
}

}  // namespace zelkor::index
