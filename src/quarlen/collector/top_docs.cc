#include "quarlen/collector/top_docs.h"

namespace zelkor::quarlen::collector {

Result<TopDocs> TopDocs::with_limit(size_t limit) {
  if (limit == 0) return std::unexpected(QuarlenError::invalid_argument("Limit must be greater than 0"));
  return TopDocs(limit);
}

Result<TopBySortKeyCollector::Fruit> TopBySortKeyCollector::collect_segment(const query::Weight& weight,
                                                                           uint32_t segment_ord,
                                                                           const reader::SegmentReader& reader) const {
  TopNComputer<DocId> computer(end_);
  if (const auto& alive = reader.alive_bitset()) {
    Score last = kLowestScore;
    ZK_CHECK(weight.for_each_pruning(kLowestScore, reader, [&](DocId doc, Score score) {
      // A deleted document leaves the threshold where it was.
      if (!alive->is_alive(doc)) return last;
      computer.push(score, doc);
      return last = computer.pruning_threshold();
    }));
  } else {
    ZK_CHECK(weight.for_each_pruning(kLowestScore, reader, [&](DocId doc, Score score) {
      computer.push(score, doc);
      return computer.pruning_threshold();
    }));
  }
  Fruit out;
  for (const auto& v : std::move(computer).into_vec()) out.push_back({v.score, DocAddress{segment_ord, v.doc}});
  return out;
}

Result<TopBySortKeyCollector::Fruit> TopBySortKeyCollector::merge_fruits(std::vector<Fruit> fruits) const {
  if (start_ >= end_) return Fruit{};
  TopNComputer<DocAddress> computer(end_);
  for (const Fruit& fruit : fruits) {
    for (const ScoredAddress& v : fruit) computer.push(v.score, v.doc);
  }
  Fruit ranked = std::move(computer).into_sorted_vec();
  if (ranked.size() <= start_) return Fruit{};
  ranked.erase(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(start_));
  return ranked;
}

}  // namespace zelkor::quarlen::collector
