#pragma once
// MergePolicy: decides which segments are worth merging. Given the metas of
// the segments that may be merged (all committed or all uncommitted, none
// already in a merge), it proposes groups, each to become one new segment.
// Policies hold no state that changes, so any thread may ask.

#include <string>
#include <vector>

#include "quarlen/schema/index_meta.h"

namespace zelkor::quarlen::indexer {

struct MergeCandidate {
  std::vector<SegmentId> segment_ids;
  friend bool operator==(const MergeCandidate&, const MergeCandidate&) = default;
};

class MergePolicy {
 public:
  virtual ~MergePolicy() = default;
  // The policy's name and settings.
  virtual std::string debug() const = 0;
  virtual std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>& segments) const = 0;
};

}  // namespace zelkor::quarlen::indexer
