/*
 * Groups segments of similar live size into levels and turns each level that is full enough, or
 * holds a segment with too many deletes, into one merge candidate. Segments above the document cap
 * are dropped first; the rest are sorted and split into levels in a single pass. The policy itself
 * is not changed, so the answer depends only on its settings and the metas given.
 */
#include "quarlen/indexer/log_merge_policy.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace zelkor::quarlen::indexer {
namespace {

// A float as its shortest text, always with a fraction: 1.0, 0.75.
std::string float_text(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eE") == std::string::npos && std::isfinite(value)) text += ".0";
  return text;
}

// The share is taken of all documents, deleted ones included; the test for 0 keeps 0/0, a NaN, out
// of the comparison.
float deleted_share(const SegmentMeta& meta) {
  if (meta.max_doc() == 0) return 0.0f;
  return static_cast<float>(meta.num_deleted_docs()) / static_cast<float>(meta.max_doc());
}

}  // namespace

std::string LogMergePolicy::debug() const {
  return fmt::format(
      "LogMergePolicy {{ min_num_segments: {}, max_docs_before_merge: {}, min_layer_size: {}, level_log_size: {}, "
      "del_docs_ratio_before_merge: {} }}",
      min_num_segments, max_docs_before_merge, min_layer_size, float_text(level_log_size),
      float_text(del_docs_ratio_before_merge));
}

std::vector<MergeCandidate> LogMergePolicy::compute_merge_candidates(const std::vector<SegmentMeta>& segments) const {
  std::vector<SegmentMeta> sorted;
  for (const SegmentMeta& meta : segments) {
    if (meta.num_docs() <= max_docs_before_merge) sorted.push_back(meta);
  }
  if (sorted.empty()) return {};
  // Sorted by max_doc but levelled by live documents: a segment with many
  // deletes may open a lower level that larger segments after it join.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const SegmentMeta& a, const SegmentMeta& b) { return a.max_doc() > b.max_doc(); });

  std::vector<std::vector<const SegmentMeta*>> levels;
  double ceiling = std::numeric_limits<double>::max();
  for (const SegmentMeta& meta : sorted) {
    const double size = std::log2(static_cast<double>(std::max(meta.num_docs(), min_layer_size)));
    // The ceiling is the size of the segment that opened the level, so later members cannot drag
    // it down. With a width of 0.75, an opener of 1,000,000 live documents (19.93) lets 600,000
    // (19.19) join, while 590,000 (19.17) opens the next level.
    if (size < ceiling - level_log_size) {
      ceiling = size;
      levels.emplace_back();
    }
    levels.back().push_back(&meta);
  }

  std::vector<MergeCandidate> candidates;
  for (const auto& level : levels) {
    const bool many_deleted = std::any_of(level.begin(), level.end(), [&](const SegmentMeta* meta) {
      return deleted_share(*meta) > del_docs_ratio_before_merge;
    });
    if (level.size() < min_num_segments && !many_deleted) continue;
    MergeCandidate candidate;
    for (const SegmentMeta* meta : level) candidate.segment_ids.push_back(meta->id());
    std::sort(candidate.segment_ids.begin(), candidate.segment_ids.end());
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

}  // namespace zelkor::quarlen::indexer
