#include "quarlen/query/term_scorer.h"

namespace zelkor::quarlen::query {

DocId TermScorer::settle(IoResult<DocId> moved) {
  if (!moved) {
    error_ = std::move(moved.error());
    return TERMINATED;
  }
  return *moved;
}

DocId TermScorer::advance() {
  if (doc() == TERMINATED) return TERMINATED;
  return settle(postings_.advance());
}

DocId TermScorer::seek(DocId target) {
  const DocId d = doc();
  if (d >= target) return d;
  return settle(postings_.seek(target));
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

Result<void> TermScorer::for_each_pruning(Score threshold, const PruningCallback& callback) {
  postings::BlockSegmentPostings& block = postings_.block_postings();
  DocId target = doc();
  while (target != TERMINATED) {
    if (threshold > block.block_max_score(fieldnorms_, weight_)) {
      const DocId last = block.last_doc_in_block();
      if (last == TERMINATED) break;
      target = last + 1;
      if (auto r = block.shallow_seek(target); !r) return std::unexpected(QuarlenError(r.error()));
      continue;
    }
    // The block may not be decoded yet: seek the postings themselves, not
    // the scorer, whose current document could be a stale one.
    DocId d = settle(postings_.seek(target));
    while (true) {
      if (d == TERMINATED) return status();
      const Score s = score();
      if (s > threshold) threshold = callback(d, s);
      if (d == block.last_doc_in_block()) {
        target = d + 1;
        if (auto r = block.shallow_seek(target); !r) return std::unexpected(QuarlenError(r.error()));
        break;
      }
      d = settle(postings_.advance());
    }
  }
  return status();
}

std::expected<TermScorer, BoxedScorer> into_term_scorer(BoxedScorer scorer) {
  if (auto* term = scorer_as<TermScorer>(*scorer)) return std::move(*term);
  return std::unexpected(std::move(scorer));
}

}  // namespace zelkor::quarlen::query
