// The similarities of given objects' entries, for a search that scores only
// the few objects its subject may read rather than scanning every node.

#include "index/hnsw_vector_index.h"
#include "model/scoring.h"

namespace zelkor::index {

std::optional<std::vector<std::optional<float>>> HnswVectorIndex::similarities(
    std::span<const float> query, std::span<const model::KOID> koids, std::optional<std::string_view> model) const {
  std::vector<std::optional<float>> out(koids.size());
  const uint64_t dim = dim_.load();
  // search finds nothing for such a query.
  if (dim == 0 || query.size() != dim) return out;

  std::shared_lock graph_lock(graph_mu_);
  const std::optional<uint32_t> wanted_model = wanted_model_id(model);
  std::shared_lock tomb_lock(tomb_mu_);
  std::shared_lock entries_lock(entries_mu_);
  // Where scan declines, so does this.
  if (several_models_ > 0 || !stale_.empty()) return std::nullopt;

  const annforge::Hnsw& graph = graph_->graph();
  const size_t nodes = std::min({static_cast<size_t>(graph.size()), live_.size(), node_models_.size()});
  const bool test_tombstones = tombstoned_live_ && !tombstones_.empty();
  for (size_t i = 0; i < koids.size(); ++i) {
    const model::KOID& koid = koids[i];
    // One entry per KOID here (several_models_ is 0).
    auto it = entries_.lower_bound(std::pair<model::KOID, std::string_view>(koid, std::string_view()));
    if (it == entries_.end() || it->first.first != koid) continue;
    const uint32_t node = it->second.node;
    // The tests of scan's first pass, on the entry's node.
    if (node == kNoNode || node >= nodes || !live_[node]) continue;
    const uint32_t node_model = node_models_[node];
    if (node_model == kNoModel || (*node_koids_)[node] != koid) continue;
    if (wanted_model && node_model != *wanted_model) continue;
    if (test_tombstones && tombstones_.contains(koid)) continue;
    out[i] = model::cosine(query, graph.vector(node));
  }
  return out;
}

}  // namespace zelkor::index
