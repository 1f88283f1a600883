/*
 * Answers from max_doc, with plain loops where a callback takes scores and an AllScorer where an
 * iterator is needed; count alone reads the alive bitset.
 */
#include "quarlen/query/all_query.h"

#include "quarlen/query/boost_scorer.h"

namespace zelkor::quarlen::query {

Result<BoxedScorer> AllWeight::scorer(const SegmentReader& reader, Score boost) const {
  BoxedScorer all = std::make_unique<AllScorer>(reader.max_doc());
  // A NaN boost is not 1.0 either.
  if (!(boost == 1.0f)) return std::make_unique<BoostScorer>(std::move(all), boost);
  return all;
}

Result<Explanation> AllWeight::explain(const SegmentReader& reader, DocId doc) const {
  if (doc >= reader.max_doc()) return std::unexpected(does_not_match(doc));
  return Explanation("AllQuery", 1.0f);
}

Result<uint32_t> AllWeight::count(const SegmentReader& reader) const {
  if (const auto& alive = reader.alive_bitset()) return AllScorer(reader.max_doc()).count(alive->bitset());
  return reader.max_doc();
}

Result<void> AllWeight::for_each(const SegmentReader& reader, const ScoredDocCallback& callback) const {
  // Deleted documents are passed on too, since the alive bitset is not consulted here.
  for (DocId d = 0; d < reader.max_doc(); ++d) callback(d, 1.0f);
  return {};
}

Result<void> AllWeight::for_each_no_score(const SegmentReader& reader, const DocRunCallback& callback) const {
  AllScorer all(reader.max_doc());
  return for_each_no_score_scorer(all, callback);
}

Result<void> AllWeight::for_each_pruning(Score threshold, const SegmentReader& reader,
                                         const PruningCallback& callback) const {
  for (DocId d = 0; d < reader.max_doc(); ++d) {
    // The callback's return value becomes the new threshold. Once that reaches 1.0 the callback is
    // not called again, so the threshold stays put and the loop runs out without further effect.
    if (1.0f > threshold) threshold = callback(d, 1.0f);
  }
  return {};
}

}  // namespace zelkor::quarlen::query
