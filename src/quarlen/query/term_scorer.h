#pragma once
// The scorer of one term in one segment: its postings, scored with BM25
// from the term frequency and the document's fieldnorm id.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "quarlen/common/explanation.h"
#include "quarlen/fieldnorm/bm25.h"
#include "quarlen/fieldnorm/reader.h"
#include "quarlen/postings/segment_postings.h"
#include "quarlen/query/doc_set.h"

namespace zelkor::quarlen::query {

// Given a document scoring above the threshold, returns the new threshold.
using PruningCallback = std::function<Score(DocId, Score)>;

class TermScorer final : public Scorer {
 public:
  // `postings` stand on the term's first document; `fieldnorms` cover the
  // segment (or answer one id for all).
  TermScorer(postings::SegmentPostings postings, fieldnorm::FieldNormReader fieldnorms, fieldnorm::Bm25Weight weight)
      : postings_(std::move(postings)), fieldnorms_(std::move(fieldnorms)), weight_(std::move(weight)) {}

  // The steps inside the decoded block run inline; the others may fail.
  DocId advance() override {
    if (doc() == TERMINATED) return TERMINATED;
    if (postings_.advance_in_block()) return postings_.doc();
    return settle(postings_.advance());
  }
  DocId seek(DocId target) override {
    const DocId d = doc();
    if (d >= target) return d;
    if (postings_.seek_in_block(target)) return postings_.doc();
    return settle(postings_.seek(target));
  }
  SeekProbe seek_danger(DocId target) override;
  DocId doc() const override { return error_ ? TERMINATED : postings_.doc(); }
  // The term's document frequency in the segment, deleted documents included.
  uint32_t size_hint() const override { return postings_.doc_freq(); }
  uint64_t cost() const override { return postings_.doc_freq(); }
  Result<void> status() const override;

  Score score() override { return weight_.score(fieldnorm_id(doc()), postings_.term_freq()); }
  uint32_t term_freq() const { return postings_.term_freq(); }
  uint8_t fieldnorm_id(DocId doc) const { return fieldnorms_.fieldnorm_id(doc); }
  // No document of the term scores above this.
  Score max_score() const { return weight_.max_score(); }
  // The current document's score, explained; its root value is score().
  Explanation explain() const { return weight_.explain(fieldnorm_id(doc()), postings_.term_freq()); }

  // From the current document on, reports (doc, score) for every document
  // scoring strictly above the threshold, which each report replaces. A
  // block is skipped undecoded only when its bound is strictly below the
  // threshold. Stops before `end`.
  Result<void> for_each_pruning(Score threshold, const PruningCallback& callback, DocId end = TERMINATED);
  // As for_each_pruning, handing `report(doc, fieldnorm id, term frequency,
  // threshold)` every document of the blocks it does not skip, for a
  // caller that maps the pair, which fixes the score (score_of), to what
  // it needs without scoring each document; `report` returns the new
  // threshold and ignores a document not scoring above the one given.
  template <class Report>
  Result<void> for_each_pruning_by_norm(Score threshold, Report report, DocId end = TERMINATED);
  Score score_of(uint8_t fieldnorm_id, uint32_t term_freq) const { return weight_.score(fieldnorm_id, term_freq); }

  postings::SegmentPostings& postings() { return postings_; }
  bool decodes_freqs() { return postings_.block_postings().freq_mode() == postings::FreqMode::Decode; }
  // Block-max WAND's view of the skip data: the current block's last
  // document and score bound, and a move of the skip reader alone to the
  // block that would hold target (the next seek decodes it).
  DocId last_doc_in_block() { return postings_.block_postings().last_doc_in_block(); }
  Score block_max_score() { return postings_.block_postings().block_max_score(fieldnorms_, weight_); }
  void shallow_seek(DocId target) {
    if (auto r = postings_.block_postings().shallow_seek(target); !r) error_ = std::move(r.error());
  }

 private:
  DocId settle(IoResult<DocId> moved);

  postings::SegmentPostings postings_;
  fieldnorm::FieldNormReader fieldnorms_;
  fieldnorm::Bm25Weight weight_;
  std::optional<IoError> error_;
};

template <class Report>
Result<void> TermScorer::for_each_pruning_by_norm(Score threshold, Report report, DocId end) {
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
        threshold = report(docs[i], fieldnorms_.fieldnorm_id(docs[i]), freqs[i], threshold);
      }
    }
    if (last == TERMINATED) break;
    target = last + 1;
    if (auto r = block.shallow_seek(target); !r) return std::unexpected(QuarlenError(r.error()));
  }
  return status();
}

// The TermScorer inside a boxed scorer, or the box handed back unchanged.
std::expected<TermScorer, BoxedScorer> into_term_scorer(BoxedScorer scorer);

}  // namespace zelkor::quarlen::query
