/*
 * Runs a scorer over a segment and hands its documents to a callback, singly or in runs. The
 * Weight defaults build a fresh scorer with boost 1.0 and pass it to the free functions, which
 * also accept a scorer built elsewhere. A scorer that failed to read can look merely finished, so
 * status() is asked last and a cut-short iteration becomes an error.
 */
#include "quarlen/query/weight.h"

#include <fmt/format.h>

namespace zelkor::quarlen::query {

QuarlenError does_not_match(DocId doc) {
  return QuarlenError::invalid_argument(fmt::format("Document #({}) does not match", doc));
}

Result<uint32_t> count_scorer(Scorer& scorer, const SegmentReader& reader) {
  const auto& alive = reader.alive_bitset();
  // Without an alive bitset nothing is deleted, so the plain count is already right.
  const uint32_t n = alive ? scorer.count(alive->bitset()) : scorer.count_including_deleted();
  ZK_CHECK(scorer.status());
  return n;
}

Result<void> for_each_scorer(Scorer& scorer, const ScoredDocCallback& callback) {
  for (DocId d = scorer.doc(); d != TERMINATED; d = scorer.advance()) callback(d, scorer.score());
  return scorer.status();
}

Result<void> for_each_no_score_scorer(Scorer& scorer, const DocRunCallback& callback) {
  DocBuffer buffer{};
  while (true) {
    const size_t n = scorer.fill_buffer(buffer);
    callback(std::span<const DocId>(buffer.data(), n));
    // A short run marks the end. With 128 matches the callback gets 64, 64 and then an empty run.
    if (n < DOC_BUFFER_LEN) break;
  }
  return scorer.status();
}

Result<void> for_each_pruning_scorer(Score threshold, Scorer& scorer, const PruningCallback& callback) {
  for (DocId d = scorer.doc(); d != TERMINATED; d = scorer.advance()) {
    const Score s = scorer.score();
    // The callback may raise the bar: from 1.5, a score of 2.0 that returns 2.0 makes a later 1.8
    // pass unreported.
    if (s > threshold) threshold = callback(d, s);
  }
  return scorer.status();
}

Result<void> for_each_pruning_scorer_in(DocId from, DocId end, Score threshold, Scorer& scorer,
                                        const PruningCallback& callback) {
  // Seeks only when the scorer stands before `from`. For [10, 20) and documents 3, 12, 25, the
  // seek lands on 12 and 25 ends the loop.
  for (DocId d = scorer.doc() < from ? scorer.seek(from) : scorer.doc(); d < end; d = scorer.advance()) {
    const Score s = scorer.score();
    if (s > threshold) threshold = callback(d, s);
  }
  return scorer.status();
}

Result<void> for_each_pruning_constant(Score threshold, Scorer& scorer, const PruningCallback& callback) {
  for (DocId d = scorer.doc(); d != TERMINATED; d = scorer.advance()) {
    const Score s = scorer.score();
    // Written as a negation so that a NaN score stops the loop too.
    if (!(s > threshold)) break;
    threshold = callback(d, s);
  }
  return scorer.status();
}

Result<uint32_t> Weight::count(const SegmentReader& reader) const {
  BoxedScorer s = ZK_TRY(scorer(reader, 1.0f));
  return count_scorer(*s, reader);
}

Result<void> Weight::for_each(const SegmentReader& reader, const ScoredDocCallback& callback) const {
  BoxedScorer s = ZK_TRY(scorer(reader, 1.0f));
  return for_each_scorer(*s, callback);
}

Result<void> Weight::for_each_no_score(const SegmentReader& reader, const DocRunCallback& callback) const {
  BoxedScorer s = ZK_TRY(scorer(reader, 1.0f));
  return for_each_no_score_scorer(*s, callback);
}

Result<void> Weight::for_each_pruning(Score threshold, const SegmentReader& reader,
                                      const PruningCallback& callback) const {
  BoxedScorer s = ZK_TRY(scorer(reader, 1.0f));
  return for_each_pruning_scorer(threshold, *s, callback);
}

Result<void> Weight::for_each_pruning_in(DocId from, DocId end, Score threshold, const SegmentReader& reader,
                                         const PruningCallback& callback) const {
  BoxedScorer s = ZK_TRY(scorer(reader, 1.0f));
  return for_each_pruning_scorer_in(from, end, threshold, *s, callback);
}

}  // namespace zelkor::quarlen::query
