#pragma once
// The scorer of one term in one segment: its postings, scored with BM25
// from the term frequency and the document's fieldnorm id.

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

// The TermScorer inside a boxed scorer, or the box handed back unchanged.
std::expected<TermScorer, BoxedScorer> into_term_scorer(BoxedScorer scorer);

}  // namespace zelkor::quarlen::query
