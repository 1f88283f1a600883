/*
 * Picks the weight for a range query and implements the one that walks the term dictionary. That
 * weight's scorer() turns the bounds into a dictionary range, collects the documents of each term
 * read into a bitset and wraps it in a constant scorer. explain and for_each_pruning both go
 * through scorer(), so each call repeats the whole walk.
 */
#include "quarlen/query/range_query.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "quarlen/fst/stream.h"
#include "quarlen/query/bitset_doc_set.h"
#include "quarlen/query/const_scorer.h"
#include "quarlen/query/range_query_fastfield.h"

namespace zelkor::quarlen::query {
namespace {

[[noreturn]] void broken_invariant(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

std::string bound_debug(const Bound<Term>& b) {
  switch (b.kind) {
    case Bound<Term>::Kind::Included: return fmt::format("Included({})", b.value.debug());
    case Bound<Term>::Kind::Excluded: return fmt::format("Excluded({})", b.value.debug());
    case Bound<Term>::Kind::Unbounded: break;
  }
  return "Unbounded";
}

fst::Bound to_fst_bound(const Bound<std::string>& b) {
  switch (b.kind) {
    case Bound<std::string>::Kind::Included: return fst::Bound::included(b.value);
    case Bound<std::string>::Kind::Excluded: return fst::Bound::excluded(b.value);
    case Bound<std::string>::Kind::Unbounded: break;
  }
  return fst::Bound::unbounded();
}

}  // namespace

std::string RangeQuery::fmt() const {
  return fmt::format("RangeQuery {{ lower_bound: {}, upper_bound: {} }}", bound_debug(bounds_.lower_bound),
                     bound_debug(bounds_.upper_bound));
}

Result<BoxedWeight> RangeQuery::weight(const ScoringMode& mode) const {
  if (bounds_.lower_bound.is_unbounded() && bounds_.upper_bound.is_unbounded()) {
    broken_invariant("At least one bound must be set");
  }
  // Either bound can name the field, as both carry the same one; the upper is used only when the
  // lower has no term to offer.
  const Term& term = bounds_.lower_bound.is_unbounded() ? bounds_.upper_bound.value : bounds_.lower_bound.value;
  const Schema& schema = mode.schema();
  // Checked before the entry is looked up by id: with 3 fields, ids 0 to 2 pass and 3 is an error.
  if (term.field().id >= schema.num_fields()) {
    return std::unexpected(QuarlenError::SchemaError{fmt::format("Field {} is not in the schema.", term.field().id)});
  }
  const FieldEntry& entry = schema.get_field_entry(term.field());
  if (entry.field_type.is_fast()) {
    // Stops the program on an invalid code.
    if (term.typ() != Type::Facet) return std::make_unique<FastFieldRangeWeight>(bounds_);
  }
  if (entry.field_type.kind() == FieldType::Kind::JsonObject) {
    return std::unexpected(QuarlenError::invalid_argument("RangeQuery on JSON is only supported for fast fields currently"));
  }
  auto value_bytes = [](const Term& t) { return std::string(t.value_bytes()); };
  return std::make_unique<InvertedIndexRangeWeight>(term.field(), bounds_.lower_bound.map(value_bytes),
                                                    bounds_.upper_bound.map(value_bytes), std::nullopt);
}

Result<BoxedScorer> InvertedIndexRangeWeight::scorer(const SegmentReader& reader, Score boost) const {
  // Terms arrive in dictionary order, so their documents overlap and are not sorted across terms.
  // The bitset merges them: postings 2, 9 and 2, 5 give 2, 5, 9.
  BitSet docs = BitSet::with_max_value(reader.max_doc());
  const auto inverted = ZK_TRY(reader.inverted_index(field_));
  termdict::TermStreamer terms = inverted->terms().range(to_fst_bound(lower_), to_fst_bound(upper_));
  uint64_t read = 0;
  while (ZK_TRY(terms.advance())) {
    // Tested before the term is read: a limit of 2 stops at the third term, and a limit of 0 reads
    // none.
    if (limit_ && read >= *limit_) break;
    ++read;
    const TermInfo info = ZK_TRY(inverted->terms().term_info_from_ord(terms.term_ord()));
    // Basic suffices because only document ids are used; the score is constant.
    postings::BlockSegmentPostings block =
        ZK_TRY(inverted->read_block_postings_from_terminfo(info, IndexRecordOption::Basic));
    // The first block is loaded here and later ones by advance(); a length of 0 ends the loop.
    ZK_TRY(block.load_block());
    while (block.block_len() > 0) {
      for (size_t i = 0; i < block.block_len(); ++i) docs.insert(block.docs()[i]);
      ZK_TRY(block.advance());
    }
  }
  return std::make_unique<ConstScorer>(std::make_unique<BitSetDocSet>(std::move(docs)), boost);
}

Result<Explanation> InvertedIndexRangeWeight::explain(const SegmentReader& reader, DocId doc) const {
  BoxedScorer s = ZK_TRY(scorer(reader, 1.0f));
  // The scorer is built anew for each call, since a doc set only moves forward.
  if (s->seek(doc) != doc) return std::unexpected(does_not_match(doc));
  return Explanation("RangeQuery", 1.0f);
}

Result<void> InvertedIndexRangeWeight::for_each_pruning(Score threshold, const SegmentReader& reader,
                                 const PruningCallback& callback) const {
  // The bitset is complete before pruning begins, so a high threshold shortens the iteration but
  // saves no postings reads.
  BoxedScorer s = ZK_TRY(scorer(reader, 1.0f));
  return for_each_pruning_constant(threshold, *s, callback);
}

}  // namespace zelkor::quarlen::query
