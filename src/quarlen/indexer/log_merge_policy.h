#pragma once
// LogMergePolicy: groups segments into levels of similar size on a base-2
// logarithmic scale and proposes one merge per level that holds enough
// segments, so that merging stays logarithmic in the number of documents.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quarlen/indexer/merge_policy.h"

namespace zelkor::quarlen::indexer {

class LogMergePolicy final : public MergePolicy {
 public:
  // A level is merged once it holds at least this many segments.
  size_t min_num_segments = 8;
  // Segments with more live documents are never merged.
  size_t max_docs_before_merge = 10'000'000;
  // Live counts below this are taken as this when levels are formed, so
  // all small segments share the lowest level.
  uint32_t min_layer_size = 10'000;
  // The width of a level on the log2 scale of live-document counts.
  double level_log_size = 0.75;
  // A level with a segment whose deleted share exceeds this is merged
  // whatever its size (never, at 1.0).
  float del_docs_ratio_before_merge = 1.0f;

  // "LogMergePolicy { min_num_segments: 8, ... }"
  std::string debug() const override;
  // Sorted by max_doc, largest first (stable); levels open where the
  // log2 of the live count falls strictly below the level's ceiling minus
  // level_log_size; one candidate per qualifying level, largest level
  // first, each listing its ids in sorted order.
  std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>& segments) const override;
};

}  // namespace zelkor::quarlen::indexer
