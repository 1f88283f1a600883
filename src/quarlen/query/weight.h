#pragma once
// A query bound to the statistics of one search, applied segment by
// segment: it builds a scorer for a segment, or drives the segment's whole
// iteration itself through one of its bulk operations. A weight is shared
// read-only by the iterations of one search; every operation builds its own
// scorer.

#include <functional>
#include <span>

#include "quarlen/common/explanation.h"
#include "quarlen/query/doc_set.h"
#include "quarlen/query/term_scorer.h"
#include "quarlen/reader/segment_reader.h"

namespace zelkor::quarlen::query {

using reader::SegmentReader;

using ScoredDocCallback = std::function<void(DocId, Score)>;
using DocRunCallback = std::function<void(std::span<const DocId>)>;

class Weight {
 public:
  virtual ~Weight() = default;

  // The segment's scorer, on its first document.
  virtual Result<BoxedScorer> scorer(const SegmentReader& reader, Score boost) const = 0;
  // A document that does not match is InvalidArgument
  // "Document #({}) does not match".
  virtual Result<Explanation> explain(const SegmentReader& reader, DocId doc) const = 0;

  // The bulk operations build their scorer with boost 1.0. They visit
  // deleted documents too, except count.
  // Matching alive documents.
  virtual Result<uint32_t> count(const SegmentReader& reader) const;
  // Every matching document in increasing order with its score.
  virtual Result<void> for_each(const SegmentReader& reader, const ScoredDocCallback& callback) const;
  // Runs of at most 64 matching documents in increasing order; the last run
  // is shorter than 64, possibly empty.
  virtual Result<void> for_each_no_score(const SegmentReader& reader, const DocRunCallback& callback) const;
  // Only documents scoring strictly above the threshold are passed on; each
  // call returns the new threshold.
  virtual Result<void> for_each_pruning(Score threshold, const SegmentReader& reader,
                                        const PruningCallback& callback) const;
  // As for_each_pruning over the documents of [from, end) alone: a caller
  // with its own order of the documents prunes each stretch in that order
  // apart.
  virtual Result<void> for_each_pruning_in(DocId from, DocId end, Score threshold, const SegmentReader& reader,
                                           const PruningCallback& callback) const;
};

using BoxedWeight = std::unique_ptr<Weight>;

// InvalidArgument "Document #({doc}) does not match".
QuarlenError does_not_match(DocId doc);

// The provided bulk operations over an already built scorer; a scorer that
// met damaged postings fails them with its error.
Result<uint32_t> count_scorer(Scorer& scorer, const SegmentReader& reader);
Result<void> for_each_scorer(Scorer& scorer, const ScoredDocCallback& callback);
Result<void> for_each_no_score_scorer(Scorer& scorer, const DocRunCallback& callback);
Result<void> for_each_pruning_scorer(Score threshold, Scorer& scorer, const PruningCallback& callback);
// The same over the documents of [from, end) alone.
Result<void> for_each_pruning_scorer_in(DocId from, DocId end, Score threshold, Scorer& scorer,
                                        const PruningCallback& callback);
// As for_each_pruning_scorer for a scorer whose documents all score the
// same: it stops once the threshold reaches that score, since no later
// document can pass it.
Result<void> for_each_pruning_constant(Score threshold, Scorer& scorer, const PruningCallback& callback);

}  // namespace zelkor::quarlen::query
