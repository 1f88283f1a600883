/*
 * Turns a query tree of optional, required and excluded clauses into one scorer per segment.
 * BooleanQuery::weight converts each subquery to a weight, and complex_scorer then builds the
 * scorers of those weights and merges them into intersections, unions, threshold disjunctions and
 * exclusions. Its result is either a boxed scorer or a bare list of term scorers whose union is
 * not yet formed. The pruning methods hand that bare list to block_wand, while the other paths
 * collapse it through into_box. Children keep the order of the clauses, so unions add scores in
 * query order.
 */
#include "quarlen/query/boolean_query.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "quarlen/query/all_scorer.h"
#include "quarlen/query/buffered_union.h"
#include "quarlen/query/disjunction.h"
#include "quarlen/query/empty_scorer.h"
#include "quarlen/query/exclude.h"
#include "quarlen/query/intersection.h"
#include "quarlen/query/reqopt_scorer.h"
#include "quarlen/query/term_query.h"

namespace zelkor::quarlen::query {

// Holds the term scorers by value, not behind a box. With DoNothing the union allocates no score
// window and reports 1.0 for each document.
BoxedScorer term_union(std::vector<TermScorer> scorers, CombinerKind combiner, uint32_t doc_count) {
  if (combiner == CombinerKind::Sum) {
    return std::make_unique<BufferedUnionScorer<TermScorer, SumCombiner>>(std::move(scorers), doc_count);
  }
  return std::make_unique<BufferedUnionScorer<TermScorer, DoNothingCombiner>>(std::move(scorers), doc_count);
}

BoxedScorer boxed_union(std::vector<BoxedScorer> scorers, CombinerKind combiner, uint32_t doc_count) {
  if (combiner == CombinerKind::Sum) {
    return std::make_unique<BufferedUnionScorer<BoxedScorer, SumCombiner>>(std::move(scorers), doc_count);
  }
  return std::make_unique<BufferedUnionScorer<BoxedScorer, DoNothingCombiner>>(std::move(scorers), doc_count);
}

namespace {

// Forms the union that a bare term list stands for; a scorer that is already boxed passes through
// and the combiner plays no part. After this step block_wand can no longer be used, so the pruning
// methods inspect the variant first.
BoxedScorer into_box(SpecializedScorer s, CombinerKind combiner, uint32_t doc_count) {
  if (auto* terms = std::get_if<std::vector<TermScorer>>(&s)) return term_union(std::move(*terms), combiner, doc_count);
  return std::move(std::get<BoxedScorer>(s));
}

// Chooses the cheapest form of union: a lone scorer is returned as it is, a list with any non-term
// child becomes a boxed union, and a list of terms stays bare only if each one decodes
// frequencies.
SpecializedScorer scorer_union(std::vector<BoxedScorer> scorers, CombinerKind combiner, uint32_t doc_count) {
  if (scorers.empty()) {
    // Callers only form unions of at least one scorer.
    std::fputs("assertion failed: !scorers.is_empty()\n", stderr);
    std::abort();
  }
  if (scorers.size() == 1) return std::move(scorers[0]);
  const bool all_terms =
      std::all_of(scorers.begin(), scorers.end(), [](const BoxedScorer& s) { return scorer_is<TermScorer>(*s); });
  if (!all_terms) return boxed_union(std::move(scorers), combiner, doc_count);
  std::vector<TermScorer> terms;
  terms.reserve(scorers.size());
  bool decode = true;
  for (auto& s : scorers) {
    // The expected is dereferenced unchecked because all_terms has already established that every
    // element is a TermScorer.
    terms.push_back(std::move(*into_term_scorer(std::move(s))));
    // One scorer without decoded frequencies turns the whole list into a buffered union, so
    // block_wand only receives lists in which all of them decode.
    decode = decode && terms.back().decodes_freqs();
  }
  if (decode) return terms;
  return term_union(std::move(terms), combiner, doc_count);
}

// Matches documents on which at least `minimum` children stand. complex_scorer comes here only
// with a minimum of 2 or more and more children than that; the other counts have simpler forms.
BoxedScorer scorer_disjunction(std::vector<BoxedScorer> scorers, CombinerKind combiner, size_t minimum) {
  if (scorers.size() == 1) return std::move(scorers[0]);
  if (combiner == CombinerKind::Sum) return std::make_unique<Disjunction<SumCombiner>>(std::move(scorers), minimum);
  return std::make_unique<Disjunction<DoNothingCombiner>>(std::move(scorers), minimum);
}

// Match-all and empty scorers leave the list and are counted.
struct Sorted {
  std::vector<BoxedScorer> scorers;
  size_t all = 0;
  size_t empty = 0;
};

// Sets match-all and empty scorers aside so that complex_scorer can settle them by counting,
// without putting them into unions or intersections. The rest keep clause order.
void add_sorted(Sorted& kind, BoxedScorer s) {
  if (scorer_is<AllScorer>(*s)) {
    ++kind.all;
  } else if (scorer_is<EmptyScorer>(*s)) {
    ++kind.empty;
  } else {
    kind.scorers.push_back(std::move(s));
  }
}

}  // namespace

// Builds the included part from the required and optional scorers, then wraps it in the
// exclusions. The lambdas below move out of `req` and `opt`, so each path may call must() only
// once.
Result<SpecializedScorer> BooleanWeight::complex_scorer(const SegmentReader& reader, Score boost,
                                                        CombinerKind combiner) const {
  Sorted req, opt, exc;
  for (const auto& [occur, weight] : weights_) {
    BoxedScorer s = ZK_TRY(weight->scorer(reader, boost));
    add_sorted(occur == Occur::Required ? req : occur == Occur::Optional ? opt : exc, std::move(s));
  }
  // num_docs serves the unions' size estimates, whereas AllScorer is given max_doc.
  const uint32_t num_docs = reader.num_docs();
  const uint32_t max_doc = reader.max_doc();
  auto empty = [] { return SpecializedScorer(BoxedScorer(std::make_unique<EmptyScorer>())); };
  // An empty required clause rules out every document, and so does an excluded match-all.
  if (req.empty > 0 || exc.all > 0) return empty();
  // Each optional match-all clause already satisfies one of the needed matches on every document:
  // a minimum of 3 with one match-all leaves m = 2. The comparison keeps the unsigned subtraction
  // from wrapping when there are more match-alls than the minimum.
  const size_t m = minimum_optional_match_ > opt.all ? minimum_optional_match_ - opt.all : 0;
  if (m > opt.scorers.size()) return empty();

  // The required part: the intersection of the required scorers, every
  // document when only match-all clauses were required, or none.
  auto must = [&](size_t all_count) -> BoxedScorer {
    if (!req.scorers.empty()) return intersect_scorers(std::move(req.scorers), num_docs);
    if (all_count > 0) return std::make_unique<AllScorer>(max_doc);
    return nullptr;
  };
  auto or_empty = [](BoxedScorer s) -> BoxedScorer { return s ? std::move(s) : std::make_unique<EmptyScorer>(); };
  // Without a required part `s` is returned untouched, so a bare term list survives and can still
  // reach block_wand.
  auto with_required = [&](SpecializedScorer s) -> SpecializedScorer {
    BoxedScorer r = must(req.all);
    if (!r) return s;
    std::vector<BoxedScorer> both;
    both.push_back(std::move(r));
    both.push_back(into_box(std::move(s), combiner, num_docs));
    return intersect_scorers(std::move(both), num_docs);
  };

  SpecializedScorer include;
  if (m == 0 && opt.scorers.empty()) {
    // Optional match-alls count here as well: with no required scorer, a single one makes every
    // document match. With only excluded clauses the count is 0 and nothing matches.
    include = or_empty(must(req.all + opt.all));
  } else if (m == 0) {
    BoxedScorer s = into_box(scorer_union(std::move(opt.scorers), combiner, num_docs), combiner, num_docs);
    // With a required part and m = 0, optional clauses cannot change which documents match, only
    // their scores, so they are dropped when scoring is off.
    if (BoxedScorer r = must(req.all)) {
      include = scoring_enabled_ ? BoxedScorer(std::make_unique<RequiredOptionalScorer>(std::move(r), std::move(s)))
                                 : std::move(r);
    } else if (opt.all == 0) {
      // Even with a minimum of 0, a document must match some optional clause here, since nothing
      // else would select it.
      include = std::move(s);
    } else if (scoring_enabled_) {
      // A match-all clause admits every document, but those that also match `s` must still get its
      // score, hence a union and not a plain AllScorer.
      std::vector<BoxedScorer> pair;
      pair.push_back(std::move(s));
      pair.push_back(std::make_unique<AllScorer>(max_doc));
      include = boxed_union(std::move(pair), combiner, num_docs);
    } else {
      include = BoxedScorer(std::make_unique<AllScorer>(max_doc));
    }
  } else if (m == 1) {
    include = with_required(scorer_union(std::move(opt.scorers), combiner, num_docs));
  } else if (m == opt.scorers.size()) {
    // When every remaining optional scorer is needed, they are in effect required: with m = 2 and
    // two scorers left, both join the intersection.
    for (auto& s : opt.scorers) req.scorers.push_back(std::move(s));
    include = or_empty(must(req.all + opt.all));
  } else {
    include = with_required(scorer_disjunction(std::move(opt.scorers), combiner, m));
  }

  if (exc.scorers.empty()) return include;
  // Exclude wraps a boxed scorer, so a pure term union with exclusions is walked as a buffered
  // union and not by block_wand.
  BoxedScorer in = into_box(std::move(include), combiner, num_docs);
  if (exc.scorers.size() == 1) {
    // On failure the expected hands the original boxed scorer back as its error, so nothing is
    // lost when the exclusion is not a term.
    auto one = into_term_scorer(std::move(exc.scorers[0]));
    if (one) return BoxedScorer(std::make_unique<Exclude<TermScorer>>(std::move(in), std::move(*one)));
    return BoxedScorer(std::make_unique<Exclude<BoxedScorer>>(std::move(in), std::move(one.error())));
  }
  return BoxedScorer(std::make_unique<Exclude<std::vector<BoxedScorer>>>(std::move(in), std::move(exc.scorers)));
}

// A single clause needs no combining and delegates directly; a lone exclusion matches nothing, as
// it has no documents to subtract from.
Result<BoxedScorer> BooleanWeight::scorer(const SegmentReader& reader, Score boost) const {
  if (weights_.empty()) return std::make_unique<EmptyScorer>();
  if (weights_.size() == 1) {
    if (weights_[0].first == Occur::Excluded) return std::make_unique<EmptyScorer>();
    return weights_[0].second->scorer(reader, boost);
  }
  const CombinerKind combiner = scoring_enabled_ ? CombinerKind::Sum : CombinerKind::DoNothing;
  SpecializedScorer s = ZK_TRY(complex_scorer(reader, boost, combiner));
  return into_box(std::move(s), combiner, reader.num_docs());
}

Result<Explanation> BooleanWeight::explain(const SegmentReader& reader, DocId doc) const {
  BoxedScorer s = ZK_TRY(scorer(reader, 1.0f));
  if (s->seek(doc) != doc) {
    // A read failure can also end the seek early, so the status is checked before the document is
    // reported as not matching.
    ZK_CHECK(s->status());
    return std::unexpected(does_not_match(doc));
  }
  if (!scoring_enabled_) return Explanation("BooleanQuery with no scoring", 1.0f);
  Explanation e("BooleanClause. sum of ...", s->score());
  for (const auto& [occur, weight] : weights_) {
    if (occur == Occur::Excluded) continue;
    // A child's error only leaves out its detail; an optional clause may well not match a document
    // that the whole query does.
    if (auto child = weight->explain(reader, doc)) e.add_detail(std::move(*child));
  }
  return e;
}

Result<void> BooleanWeight::for_each(const SegmentReader& reader, const ScoredDocCallback& callback) const {
  SpecializedScorer s = ZK_TRY(complex_scorer(reader, 1.0f, CombinerKind::Sum));
  BoxedScorer b = into_box(std::move(s), CombinerKind::Sum, reader.num_docs());
  return for_each_scorer(*b, callback);
}

Result<void> BooleanWeight::for_each_no_score(const SegmentReader& reader, const DocRunCallback& callback) const {
  SpecializedScorer s = ZK_TRY(complex_scorer(reader, 1.0f, CombinerKind::DoNothing));
  BoxedScorer b = into_box(std::move(s), CombinerKind::DoNothing, reader.num_docs());
  return for_each_no_score_scorer(*b, callback);
}

// Keeps the variant unboxed to pick the pruning method: block_wand for a term list, the term's own
// pruning for a single term, and the generic walk for anything else.
Result<void> BooleanWeight::for_each_pruning(Score threshold, const SegmentReader& reader,
                                             const PruningCallback& callback) const {
  SpecializedScorer s = ZK_TRY(complex_scorer(reader, 1.0f, CombinerKind::Sum));
  // A single term, optional or required, skips blocks by their maxima on
  // its own, without WAND's bookkeeping or an exhaustive walk.
  if (auto* terms = std::get_if<std::vector<TermScorer>>(&s)) {
    if (terms->size() == 1) return (*terms)[0].for_each_pruning(threshold, callback);
    return block_wand(std::move(*terms), threshold, callback);
  }
  BoxedScorer& boxed = std::get<BoxedScorer>(s);
  // scorer_union returns a lone scorer boxed, so a query reduced to one term arrives here and not
  // in the list branch.
  if (auto* term = scorer_as<TermScorer>(*boxed)) return term->for_each_pruning(threshold, callback);
  return for_each_pruning_scorer(threshold, *boxed, callback);
}

Result<void> BooleanWeight::for_each_pruning_in(DocId from, DocId end, Score threshold, const SegmentReader& reader,
                                                const PruningCallback& callback) const {
  SpecializedScorer s = ZK_TRY(complex_scorer(reader, 1.0f, CombinerKind::Sum));
  if (auto* terms = std::get_if<std::vector<TermScorer>>(&s)) {
    // block_wand takes an end but no start, so the scorers must be moved to `from` beforehand. One
    // left on TERMINATED sorts last, and a pivot there ends the loop.
    for (TermScorer& t : *terms) t.seek(from);
    if (terms->size() == 1) return (*terms)[0].for_each_pruning(threshold, callback, end);
    return block_wand(std::move(*terms), threshold, callback, end);
  }
  BoxedScorer& boxed = std::get<BoxedScorer>(s);
  if (auto* term = scorer_as<TermScorer>(*boxed)) {
    term->seek(from);
    return term->for_each_pruning(threshold, callback, end);
  }
  return for_each_pruning_scorer_in(from, end, threshold, *boxed, callback);
}

// The body reads clauses_ because the parameter has been moved from. all_of is true for an empty
// list, hence the separate emptiness test.
BooleanQuery::BooleanQuery(std::vector<std::pair<Occur, BoxedQuery>> clauses) : clauses_(std::move(clauses)) {
  const bool all_optional = std::all_of(clauses_.begin(), clauses_.end(),
                                        [](const auto& c) { return c.first == Occur::Optional; });
  minimum_optional_match_ = !clauses_.empty() && all_optional ? 1 : 0;
}

// Repeated terms give repeated clauses, each adding to the score. An empty list gives a query
// without clauses, which matches nothing.
BooleanQuery BooleanQuery::new_multiterms_query(const std::vector<Term>& terms) {
  std::vector<std::pair<Occur, BoxedQuery>> clauses;
  for (const Term& t : terms) clauses.emplace_back(Occur::Optional, std::make_unique<TermQuery>(t, IndexRecordOption::WithFreqs));
  return BooleanQuery(std::move(clauses));
}

std::unique_ptr<Query> BooleanQuery::box_clone() const {
  std::vector<std::pair<Occur, BoxedQuery>> clauses;
  for (const auto& [occur, q] : clauses_) clauses.emplace_back(occur, q->box_clone());
  // Passes the minimum explicitly; the one-argument constructor would derive it anew and lose a
  // value set by the caller.
  return std::make_unique<BooleanQuery>(std::move(clauses), minimum_optional_match_);
}

std::string BooleanQuery::fmt() const {
  std::string out = "BooleanQuery { subqueries: [";
  for (size_t i = 0; i < clauses_.size(); ++i) {
    // Indexed by the numeric value of Occur, so the names must follow the order Optional,
    // Required, Excluded.
    static constexpr const char* kNames[] = {"Should", "Must", "MustNot"};
    out += fmt::format("{}({}, {})", i ? ", " : "", kNames[static_cast<size_t>(clauses_[i].first)], clauses_[i].second->fmt());
  }
  return out + fmt::format("], minimum_number_should_match: {} }}", minimum_optional_match_);
}

Result<BoxedWeight> BooleanQuery::weight(const ScoringMode& mode) const {
  std::vector<std::pair<Occur, BoxedWeight>> weights;
  // The first subquery that fails to produce a weight ends the call with its error.
  for (const auto& [occur, q] : clauses_) weights.emplace_back(occur, ZK_TRY(q->weight(mode)));
  return std::make_unique<BooleanWeight>(std::move(weights), minimum_optional_match_, mode.is_scoring_enabled());
}

// Visits the terms of excluded clauses too.
void BooleanQuery::query_terms(const TermVisitor& visitor) const {
  for (const auto& c : clauses_) c.second->query_terms(visitor);
}

}  // namespace zelkor::quarlen::query
