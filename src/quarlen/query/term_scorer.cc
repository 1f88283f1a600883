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
  postings::BlockSegmentPostings& block = postings_.block_postings();
  DocId target = doc();
  // TERMINATED is above every end.
  while (target < end) {
    const Score bound = block.block_max_score(fieldnorms_, weight_);
    if (threshold > bound) {
      const DocId last = block.last_doc_in_block();
      if (last == TERMINATED) break;
      target = last + 1;
      if (auto r = block.shallow_seek(target); !r) return std::unexpected(QuarlenError(r.error()));
      continue;
    }
    // The block may not be decoded yet: seek the postings themselves, not
    // the scorer, whose current document could be a stale one.
    if (settle(postings_.seek(target)) >= end) return status();
    // A full block's bound comes from its skip entry and holds for every
    // document in it (the score grows with the frequency and falls with the
    // length, in f32 too), so a bound equal to the threshold leaves nothing
    // to report: the block is decoded, and so checked, but not scored. A
    // tail's bound is the weight's own until it is decoded; it is walked.
    const DocId last = block.last_doc_in_block();
    if (last == TERMINATED || bound > threshold) {
      // The decoded block straight from its arrays; slots past a tail hold
      // TERMINATED.
      const uint32_t* docs = block.docs();
      const uint32_t* freqs = block.freqs();
      for (size_t i = postings_.cursor(); i < postings::kBlockLen && docs[i] < end; ++i) {
        const Score s = weight_.score(fieldnorms_.fieldnorm_id(docs[i]), freqs[i]);
        if (s > threshold) threshold = callback(docs[i], s);
      }
    }
    if (last == TERMINATED) break;
    target = last + 1;
    if (auto r = block.shallow_seek(target); !r) return std::unexpected(QuarlenError(r.error()));
  }
  return status();
}

std::expected<TermScorer, BoxedScorer> into_term_scorer(BoxedScorer scorer) {
  if (auto* term = scorer_as<TermScorer>(*scorer)) return std::move(*term);
  return std::unexpected(std::move(scorer));
}

}  // namespace zelkor::quarlen::query
