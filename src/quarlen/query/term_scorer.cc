/*
 * Moves a single-term cursor and scores its documents. Moves that can fail pass through settle,
 * which makes a read error look like the end of the postings; the error stays in error_ until
 * status() hands it out, so callers check status() after iterating.
 */
#include "quarlen/query/term_scorer.h"

namespace zelkor::quarlen::query {

DocId TermScorer::settle(IoResult<DocId> moved) {
  if (!moved) {
    error_ = std::move(moved.error());
    return TERMINATED;
  }
  return *moved;
}

SeekProbe TermScorer::seek_danger(DocId target) {
  if (target >= TERMINATED) return SeekProbe::Beyond(target);
  const DocId d = seek(target);
  return d == target ? SeekProbe::Found() : SeekProbe::Beyond(d);
}

Result<void> TermScorer::status() const {
  if (error_) return std::unexpected(QuarlenError(*error_));
  return {};
}

Result<void> TermScorer::for_each_pruning(Score threshold, const PruningCallback& callback, DocId end) {
  return for_each_pruning_by_norm(
      threshold,
      [&](DocId doc, uint8_t fieldnorm_id, uint32_t term_freq, Score above) {
        const Score s = weight_.score(fieldnorm_id, term_freq);
        // An equal score is not reported: 2.0 against a threshold of 2.0 returns 2.0 without
        // calling back.
        return s > above ? callback(doc, s) : above;
      },
      end);
}

std::expected<TermScorer, BoxedScorer> into_term_scorer(BoxedScorer scorer) {
  if (auto* term = scorer_as<TermScorer>(*scorer)) return std::move(*term);
  return std::unexpected(std::move(scorer));
}

}  // namespace zelkor::quarlen::query
