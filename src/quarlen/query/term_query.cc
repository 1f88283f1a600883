/*
 * Finds the documents of one term, with BM25 scores or without. TermQuery::weight either passes
 * the term to a range query over its column or builds a TermWeight, gathering the statistics once
 * for the whole search. The weight then works segment by segment: term_info finds the dictionary
 * entry, specialized_scorer turns it into one of three concrete scorers, and the other methods
 * visit that variant. Only count can do without a scorer, when the segment has no deletes.
 */
#include "quarlen/query/term_query.h"

#include <fmt/format.h>

#include "quarlen/common/debug_text.h"
#include "quarlen/query/range_query.h"

namespace zelkor::quarlen::query {
namespace {

QuarlenError not_indexed(const std::string& name) {
  return QuarlenError::SchemaError{fmt::format("Field {} is not indexed.", debug_quoted(name))};
}

// Gathers the call operators of several lambdas in one object, so that std::visit picks by
// overload the lambda for the alternative held.
template <class... F>
struct Visit : F... {
  using F::operator()...;
};
template <class... F>
Visit(F...) -> Visit<F...>;

}  // namespace

std::string TermQuery::fmt() const { return fmt::format("TermQuery({})", term_.debug()); }

Result<BoxedWeight> TermQuery::weight(const ScoringMode& mode) const {
  const Schema& schema = mode.schema();
  // An unknown field id is not reported here: it falls through to specialized_weight, which
  // returns the error. The test keeps get_field_entry from being asked for a field the schema
  // lacks.
  if (term_.field().id < schema.num_fields()) {
    const FieldType& type = schema.get_field_entry(term_.field()).field_type;
    // A fast field that is not indexed answers, without scores, through the
    // range of its column holding exactly the term (deletes by such a value
    // go this way too).
    if (!type.is_indexed() && type.is_fast()) {
      const Type typ = term_.typ();  // stops the program on an invalid code
      // Facets stay out because the fast-field range aborts on them. They and scored searches go
      // on to specialized_weight, which answers that the field is not indexed.
      if (!mode.is_scoring_enabled() && typ != Type::Facet) {
        return RangeQuery(BoundsRange<Term>(Bound<Term>::included(term_), Bound<Term>::included(term_))).weight(mode);
      }
    }
  }
  return std::make_unique<TermWeight>(ZK_TRY(specialized_weight(mode)));
}

Result<TermWeight> TermQuery::specialized_weight(const ScoringMode& mode) const {
  const Schema& schema = mode.schema();
  if (term_.field().id >= schema.num_fields()) {
    return std::unexpected(QuarlenError::SchemaError{fmt::format("Field {} is not in the schema.", term_.field().id)});
  }
  const FieldEntry& entry = schema.get_field_entry(term_.field());
  if (!entry.field_type.is_indexed()) return std::unexpected(not_indexed(entry.name));
  // Without scoring the statistics are not consulted: the similarity is a placeholder, and Basic
  // replaces the query's own record option.
  if (!mode.is_scoring_enabled()) {
    return TermWeight(term_, IndexRecordOption::Basic, fieldnorm::Bm25Weight::create(Explanation("<no score>", 1.0f), 1.0f),
                      false);
  }
  const Bm25StatisticsProvider& statistics = mode.statistics();
  // No infos means the provider did not look the term up by segment, so for_terms obtains the
  // statistics itself. Otherwise the frequencies are summed here.
  std::optional<std::vector<fieldnorm::SegmentTermInfo>> infos = ZK_TRY(statistics.term_infos(term_));
  if (!infos) {
    fieldnorm::Bm25Weight similarity =
        ZK_TRY(fieldnorm::Bm25Weight::for_terms(statistics, std::span<const Term>(&term_, 1)));
    return TermWeight(term_, record_option_, std::move(similarity), true);
  }
  uint64_t doc_freq = 0;
  // A segment without the term adds 0: frequencies of 3, none and 4 give 7.
  for (const auto& s : *infos) doc_freq += s.info ? s.info->doc_freq : 0;
  fieldnorm::Bm25Weight similarity =
      ZK_TRY(fieldnorm::Bm25Weight::for_term_doc_freq(statistics, term_.field(), doc_freq));
  // The weight keeps the entries, which spares a second dictionary lookup for each of these
  // segments.
  return TermWeight(term_, record_option_, std::move(similarity), true, std::move(*infos));
}

Result<std::optional<TermInfo>> TermWeight::term_info(const SegmentReader& reader,
                                                      const reader::InvertedIndexReader& inverted) const {
  for (const auto& s : term_infos_) {
    // An entry with an empty info is an answer too: the term is known to be absent from that
    // segment, and the dictionary is not asked again.
    if (s.segment == reader.segment_id()) return s.info;
  }
  return inverted.get_term_info(term_);
}

Result<TermSegmentScorer> TermWeight::specialized_scorer(const SegmentReader& reader, Score boost) const {
  const auto inverted = ZK_TRY(reader.inverted_index(term_.field()));
  const std::optional<TermInfo> info = ZK_TRY(term_info(reader, *inverted));
  if (!info) return TermSegmentScorer(EmptyScorer());
  // A frequency equal to max_doc means that every document holds the term, so no postings are
  // read. With scoring on they are still needed for the scores.
  if (!scoring_enabled_ && info->doc_freq == reader.max_doc()) return TermSegmentScorer(AllScorer(reader.max_doc()));
  postings::SegmentPostings postings = ZK_TRY(inverted->read_postings_from_terminfo(*info, record_option_));
  std::optional<fieldnorm::FieldNormReader> fieldnorms;
  if (scoring_enabled_) fieldnorms = ZK_TRY(reader.fieldnorms_readers().get_field(term_.field()));
  // Covers both an unscored search and a field without norms, as TermScorer takes a reader in
  // either case.
  if (!fieldnorms) fieldnorms = fieldnorm::FieldNormReader::constant(reader.max_doc(), 1);
  fieldnorm::Bm25Weight similarity = boost == 1.0f ? similarity_ : similarity_.boost_by(boost);
  return TermSegmentScorer(std::in_place_type<TermScorer>, std::move(postings), std::move(*fieldnorms),
                           std::move(similarity));
}

Result<BoxedScorer> TermWeight::scorer(const SegmentReader& reader, Score boost) const {
  TermSegmentScorer s = ZK_TRY(specialized_scorer(reader, boost));
  // Moves the scorer held into a heap object of its own concrete type. decay_t strips the
  // reference from the visited type.
  return std::visit([](auto& v) -> BoxedScorer { return std::make_unique<std::decay_t<decltype(v)>>(std::move(v)); },
                    s);
}

Result<Explanation> TermWeight::explain(const SegmentReader& reader, DocId doc) const {
  TermSegmentScorer s = ZK_TRY(specialized_scorer(reader, 1.0f));
  return std::visit(Visit{
                        [&](TermScorer& t) -> Result<Explanation> {
                          if (t.seek(doc) != doc) {
                            // The status comes first, so that a failed read of the postings is
                            // returned as its error and not as a document that does not match.
                            ZK_CHECK(t.status());
                            return std::unexpected(does_not_match(doc));
                          }
                          Explanation e = t.explain();
                          e.add_context(fmt::format("Term={}", term_.debug()));
                          return e;
                        },
                        [&](EmptyScorer&) -> Result<Explanation> { return std::unexpected(does_not_match(doc)); },
                        [&](AllScorer&) -> Result<Explanation> {
                          // An AllScorer exists only with scoring off, and it holds each id below
                          // max_doc.
                          if (doc >= reader.max_doc()) return std::unexpected(does_not_match(doc));
                          return Explanation("AllQuery", 1.0f);
                        },
                    },
                    s);
}

Result<uint32_t> TermWeight::count(const SegmentReader& reader) const {
  // The dictionary's frequency knows nothing of deletes, so a segment with an alive bitset has its
  // documents counted one by one.
  if (reader.alive_bitset()) {
    TermSegmentScorer s = ZK_TRY(specialized_scorer(reader, 1.0f));
    return std::visit([&](auto& v) { return count_scorer(v, reader); }, s);
  }
  const auto inverted = ZK_TRY(reader.inverted_index(term_.field()));
  const std::optional<TermInfo> info = ZK_TRY(term_info(reader, *inverted));
  return info ? info->doc_freq : 0;
}

Result<void> TermWeight::for_each(const SegmentReader& reader, const ScoredDocCallback& callback) const {
  TermSegmentScorer s = ZK_TRY(specialized_scorer(reader, 1.0f));
  return std::visit([&](auto& v) { return for_each_scorer(v, callback); }, s);
}

Result<void> TermWeight::for_each_no_score(const SegmentReader& reader, const DocRunCallback& callback) const {
  TermSegmentScorer s = ZK_TRY(specialized_scorer(reader, 1.0f));
  // An absent term never calls back, not even with an empty run.
  if (std::holds_alternative<EmptyScorer>(s)) return {};
  return std::visit([&](auto& v) { return for_each_no_score_scorer(v, callback); }, s);
}

Result<void> TermWeight::for_each_pruning(Score threshold, const SegmentReader& reader,
                                          const PruningCallback& callback) const {
  TermSegmentScorer s = ZK_TRY(specialized_scorer(reader, 1.0f));
  return std::visit(Visit{
                        [&](TermScorer& t) { return t.for_each_pruning(threshold, callback); },
                        [](EmptyScorer&) -> Result<void> { return {}; },
                        [](AllScorer&) -> Result<void> {
                          return std::unexpected(QuarlenError::invalid_argument(
                              "for each pruning should only be called if scoring is enabled"));
                        },
                    },
                    s);
}

}  // namespace zelkor::quarlen::query
