#pragma once
// The query of the documents holding one term, scored with BM25, and its
// weight. The weight is also what the index writer's deletes enumerate
// documents with (for_each_no_score, scoring disabled).

#include <variant>

#include "quarlen/fieldnorm/bm25.h"
#include "quarlen/query/all_scorer.h"
#include "quarlen/query/empty_scorer.h"
#include "quarlen/query/query.h"
#include "quarlen/query/term_scorer.h"
#include "quarlen/schema/field_type.h"
#include "quarlen/schema/term.h"

namespace zelkor::quarlen::query {

// What a term weight builds for one segment: the term's scorer, nothing
// when the term is absent, or every document when scoring is disabled and
// the term is in all of them.
using TermSegmentScorer = std::variant<TermScorer, EmptyScorer, AllScorer>;

class TermWeight final : public Weight {
 public:
  // `term_infos`: the term's entries in the segments of the search, when
  // the statistics provider looked them up; a segment not among them is
  // looked up in its own dictionary.
  TermWeight(Term term, IndexRecordOption record_option, fieldnorm::Bm25Weight similarity, bool scoring_enabled,
             std::vector<fieldnorm::SegmentTermInfo> term_infos = {})
      : term_(std::move(term)),
        record_option_(record_option),
        similarity_(std::move(similarity)),
        scoring_enabled_(scoring_enabled),
        term_infos_(std::move(term_infos)) {}

  // The segment's scorer; a boost other than 1.0 scales the BM25 factor.
  Result<TermSegmentScorer> specialized_scorer(const SegmentReader& reader, Score boost) const;

  Result<BoxedScorer> scorer(const SegmentReader& reader, Score boost) const override;
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
  // Without deletes, the document frequency from the dictionary alone.
  Result<uint32_t> count(const SegmentReader& reader) const override;
  Result<void> for_each(const SegmentReader& reader, const ScoredDocCallback& callback) const override;
  Result<void> for_each_no_score(const SegmentReader& reader, const DocRunCallback& callback) const override;
  // Skips whole blocks whose bound is strictly below the threshold.
  Result<void> for_each_pruning(Score threshold, const SegmentReader& reader,
                                const PruningCallback& callback) const override;

  const Term& term() const { return term_; }
  const fieldnorm::Bm25Weight& similarity() const { return similarity_; }
  bool scoring_enabled() const { return scoring_enabled_; }

 private:
  // The term's entry in the segment: from term_infos_ when it holds the
  // segment, else from the segment's dictionary.
  Result<std::optional<TermInfo>> term_info(const SegmentReader& reader,
                                            const reader::InvertedIndexReader& inverted) const;

  Term term_;
  IndexRecordOption record_option_;
  fieldnorm::Bm25Weight similarity_;
  bool scoring_enabled_;
  std::vector<fieldnorm::SegmentTermInfo> term_infos_;
};

class TermQuery final : public Query {
 public:
  TermQuery(Term term, IndexRecordOption record_option) : term_(std::move(term)), record_option_(record_option) {}

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<TermQuery>(term_, record_option_); }
  // "TermQuery(<the term's debug text>)".
  std::string fmt() const override;
  Result<BoxedWeight> weight(const ScoringMode& mode) const override;
  // A term query never needs positions.
  void query_terms(const TermVisitor& visitor) const override { visitor(term_, false); }

  // The weight itself. A field that is not indexed is SchemaError
  // "Field {quoted name} is not indexed."; statistics errors pass through.
  Result<TermWeight> specialized_weight(const ScoringMode& mode) const;

  const Term& term() const { return term_; }
  IndexRecordOption record_option() const { return record_option_; }

 private:
  Term term_;
  IndexRecordOption record_option_;
};

}  // namespace zelkor::quarlen::query
