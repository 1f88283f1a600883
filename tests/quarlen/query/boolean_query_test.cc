// The boolean weight over real segments: which scorer each mix of clauses
// gets, with the documents and scores a brute-force walk of the clauses
// gives, scored and unscored; the doc-set contract over those scorers (the
// term-scorer instances among them); explanations; block-max WAND's edges.

#include "quarlen/query/boolean_query.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <random>
#include <set>

#include "quarlen/collector/index_reader.h"
#include "quarlen/query/all_query.h"
#include "quarlen/query/buffered_union.h"
#include "quarlen/query/disjunction.h"
#include "quarlen/query/doc_set_conformance.h"
#include "quarlen/query/empty_scorer.h"
#include "quarlen/query/exclude.h"
#include "quarlen/query/index_fixture.h"
#include "quarlen/query/intersection.h"
#include "quarlen/query/reqopt_scorer.h"
#include "quarlen/query/term_query.h"
#include "storage/fuzz_iters.h"

namespace zelkor::quarlen::query {
namespace {

using qtest::kBody;
using qtest::kIds;

// Ids run from 0 to 2999. The brute-force walks loop over this range, so the corpus and the
// expected sets stay in step when it changes.
constexpr uint32_t kDocs = 3000;

// Words and the share of documents holding them; "zz" is in none.
const std::vector<std::pair<std::string, uint32_t>> kShares = {{"a", 40}, {"b", 20}, {"c", 5}, {"d", 1}};

// The corpus and its model come from the same random draws: whenever a word goes into a document's
// text, the id goes into docs[word]. The brute-force helpers read that map and not the index, so
// they give an independent answer.
struct Fixture {
  qtest::TestIndex index;
  std::map<std::string, std::set<DocId>> docs;
  std::optional<collector::Searcher> searcher;

  Fixture() {
    std::mt19937 rng(zelkor::testing::fuzz_seed(342));
    std::vector<qtest::TestDoc> out(kDocs);
    for (DocId d = 0; d < kDocs; ++d) {
      std::string text = "filler";
      for (const auto& [w, share] : kShares) {
        // The share is a percentage, so "a" lands in about 1200 of the 3000 documents and "d" in
        // about 30. A second draw follows only on a hit, so changing one share shifts each later
        // draw and gives a different corpus.
        if (rng() % 100 < share) {
          docs[w].insert(d);
          // One to four copies vary the term frequency, so that scores differ between documents.
          text += " " + qtest::repeat_word(w, 1 + rng() % 4);
        }
      }
      // Both fields get the same text, so "a" and "#a" match the same documents. word_docs relies
      // on this when it drops the '#'.
      out[d] = {{kBody, text}, {kIds, text}};
    }
    // Everything goes into one segment, so a document's position in `out` is its segment id, and
    // reader() can take segment 0 as the whole index.
    index.add_segment(out);
    index.commit();
    auto r = collector::reader_builder(index.index()).reload_policy(collector::ReloadPolicy::Manual).try_into();
    // A constructor can't use ASSERT_*, which expands to a return with a value.
    EXPECT_TRUE(r);
    // The searcher is taken after the commit, so it sees the segment. It is optional because it
    // can't be built before the body has filled the index.
    searcher.emplace(r->searcher());
  }
  const SegmentReader& reader() const { return searcher->segment_readers()[0]; }
};

// Built on the first call and shared by every later test in the process, so tests must leave its
// contents alone.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Clause shorthand: "+a" required, "-a" excluded, "a" optional, "*" match
// all; "#a" the word in the field without frequencies.
BoxedQuery clause_query(const std::string& word) {
  if (word == "*") return std::make_unique<AllQuery>();
  // Frequencies are requested here too, though the field has none. The block-max test below
  // depends on this difference between "#a" and "a".
  if (word[0] == '#') return std::make_unique<TermQuery>(qtest::text_term(kIds, word.substr(1)), IndexRecordOption::WithFreqs);
  return std::make_unique<TermQuery>(qtest::text_term(kBody, word), IndexRecordOption::WithFreqs);
}

// Only the occurrence sign is removed: "+*" gives Required and "*", while "#a" has no sign and
// stays "#a" as an Optional, leaving the '#' for clause_query and word_docs.
std::pair<Occur, std::string> parse(const std::string& c) {
  if (c[0] == '+') return {Occur::Required, c.substr(1)};
  if (c[0] == '-') return {Occur::Excluded, c.substr(1)};
  return {Occur::Optional, c};
}

// Without a minimum, the one-argument constructor picks its own default, which brute_docs later
// reads back from the query. Passing a number, even 0, takes the other constructor.
BooleanQuery make_query(const std::vector<std::string>& clauses, std::optional<size_t> minimum = std::nullopt) {
  std::vector<std::pair<Occur, BoxedQuery>> out;
  for (const auto& c : clauses) {
    auto [occur, word] = parse(c);
    out.emplace_back(occur, clause_query(word));
  }
  return minimum ? BooleanQuery(std::move(out), *minimum) : BooleanQuery(std::move(out));
}

// Returns references into static sets or the fixture's map, so nothing is copied per document. A
// word held by no document, such as "zz", gets the shared empty set, and find() avoids adding a
// key for it.
const std::set<DocId>& word_docs(const std::string& word) {
  static const std::set<DocId> none;
  static const std::set<DocId> all = [] {
    std::set<DocId> out;
    for (DocId d = 0; d < kDocs; ++d) out.insert(d);
    return out;
  }();
  if (word == "*") return all;
  auto it = fixture().docs.find(word[0] == '#' ? word.substr(1) : word);
  return it == fixture().docs.end() ? none : it->second;
}

// The documents the clauses select, walked document by document.
std::set<DocId> brute_docs(const BooleanQuery& q, const std::vector<std::string>& clauses) {
  std::set<DocId> out;
  for (DocId d = 0; d < kDocs; ++d) {
    size_t optional = 0;
    bool ok = true;
    for (const auto& c : clauses) {
      auto [occur, word] = parse(c);
      // A "*" clause holds for every id. It therefore uses up one of the minimum when optional,
      // and rejects every document when excluded.
      const bool has = word_docs(word).contains(d);
      if (occur == Occur::Required && !has) ok = false;
      if (occur == Occur::Excluded && has) ok = false;
      if (occur == Occur::Optional && has) ++optional;
    }
    // Without a required clause a document must match an optional one.
    bool required = false;
    for (const auto& c : clauses) required = required || parse(c).first == Occur::Required;
    // Example: {"-a", "-b"} has no required clause, so max(minimum, 1) asks for at least one
    // optional match. There are no optional clauses, and the expected set is empty. With {"+a",
    // "b"} and a minimum of 0, the bound is 0 and "a" alone is enough.
    if (ok && optional >= std::max<size_t>(q.minimum_optional_match(), required ? 0 : 1)) out.insert(d);
  }
  return out;
}

// Names the concrete scorer type, so a mismatch prints as two readable words. The combiner is part
// of the type, which is how a scored union is told apart from its "-nothing" form.
std::string kind_of(Scorer& s) {
  if (scorer_is<TermScorer>(s)) return "term";
  if (scorer_is<EmptyScorer>(s)) return "empty";
  if (scorer_is<AllScorer>(s)) return "all";
  if (scorer_is<BufferedUnionScorer<TermScorer, SumCombiner>>(s)) return "term-union";
  if (scorer_is<BufferedUnionScorer<TermScorer, DoNothingCombiner>>(s)) return "term-union-nothing";
  if (scorer_is<BufferedUnionScorer<BoxedScorer, SumCombiner>>(s)) return "union";
  if (scorer_is<BufferedUnionScorer<BoxedScorer, DoNothingCombiner>>(s)) return "union-nothing";
  if (scorer_is<Disjunction<SumCombiner>>(s)) return "disjunction";
  if (scorer_is<Disjunction<DoNothingCombiner>>(s)) return "disjunction-nothing";
  if (scorer_is<Intersection<TermScorer>>(s)) return "term-intersection";
  if (scorer_is<Intersection<BoxedScorer>>(s)) return "intersection";
  if (scorer_is<Exclude<TermScorer>>(s)) return "exclude-term";
  if (scorer_is<Exclude<BoxedScorer>>(s)) return "exclude-one";
  if (scorer_is<Exclude<std::vector<BoxedScorer>>>(s)) return "exclude-list";
  if (scorer_is<RequiredOptionalScorer>(s)) return "required-optional";
  return "other";
}

// Each matching non-excluded clause's own score, added in clause order.
std::map<DocId, Score> brute_scores(const std::vector<std::string>& clauses, const ScoringMode& mode) {
  std::map<DocId, Score> sum;
  for (const auto& c : clauses) {
    auto [occur, word] = parse(c);
    // Match-all is left out because whether its 1.0 counts depends on the scorer chosen;
    // Mix::plus_all adds it back where it does.
    if (occur == Occur::Excluded || word == "*") continue;
    auto w = clause_query(word)->weight(mode);
    EXPECT_TRUE(w);
    // This also visits documents that the whole query rejects. Their sums do no harm, since the
    // test looks up only ids the boolean scorer returned.
    EXPECT_TRUE((*w)->for_each(fixture().reader(), [&](DocId d, Score s) { sum[d] += s; }));
  }
  return sum;
}

// One row of the table: the clauses in shorthand, the minimum (empty for the query's default), and
// the scorer kinds expected.
struct Mix {
  std::vector<std::string> clauses;
  std::optional<size_t> minimum;
  std::string scored;    // the kind BooleanWeight::scorer builds with scoring
  std::string unscored;  // and without
  // A match-all scorer is built and adds its 1.0 (a removed one adds none).
  bool plus_all = false;
};

const std::vector<Mix>& mixes() {
  // Some rows show a simplification. Unscored {"+a", "b"} is a plain term, because "b" can't
  // change which documents match. {"a", "b"} with minimum 2 needs both, so it becomes an
  // intersection. In {"*", "a", "b"} with minimum 2, the match-all satisfies one of the two, which
  // leaves the union of "a" and "b".
  static const std::vector<Mix> m = {
      {{"a"}, {}, "term", "term"},
      {{"a", "b"}, {}, "term-union", "term-union-nothing"},
      {{"a", "zz"}, {}, "term", "term"},
      {{"zz", "zy"}, {}, "empty", "empty"},
      {{"#a", "#b"}, {}, "term-union", "term-union-nothing"},
      {{"+a", "+b"}, {}, "term-intersection", "term-intersection"},
      {{"+a", "+b", "+c"}, {}, "term-intersection", "term-intersection"},
      {{"+a", "b"}, {}, "required-optional", "term"},
      {{"+a", "b", "c"}, {}, "required-optional", "term"},
      {{"+a", "b", "c"}, 1, "intersection", "intersection"},
      {{"+a", "-b"}, {}, "exclude-term", "exclude-term"},
      {{"+a", "-b", "-c"}, {}, "exclude-list", "exclude-list"},
      {{"+zz", "a"}, {}, "empty", "empty"},
      {{"a", "-*"}, {}, "empty", "empty"},
      {{"a", "b", "c"}, 2, "disjunction", "disjunction-nothing"},
      {{"a", "b"}, 2, "term-intersection", "term-intersection"},
      {{"a", "b", "c"}, 3, "term-intersection", "term-intersection"},
      {{"a", "b", "zz"}, 3, "empty", "empty"},
      {{"*", "a"}, {}, "union", "all", true},
      {{"*", "a", "b"}, 2, "term-union", "term-union-nothing"},
      {{"+*", "a"}, {}, "required-optional", "all", true},
      {{"+a", "+*"}, {}, "term", "term"},
      {{"+*", "+*"}, {}, "all", "all", true},
      {{"-a", "-b"}, {}, "exclude-list", "exclude-list"},
      {{"+a", "b", "-c"}, {}, "exclude-term", "exclude-term"},
      {{"a", "b", "-c"}, {}, "exclude-term", "exclude-term"},
  };
  return m;
}

TEST(BooleanWeight, EachMixGetsItsScorerAndTheBruteForceDocuments) {
  Fixture& f = fixture();
  // This generator feeds the conformance sequences and has its own seed, so the corpus doesn't
  // depend on it.
  std::mt19937 rng(zelkor::testing::fuzz_seed(343));
  for (const Mix& mix : mixes()) {
    const BooleanQuery q = make_query(mix.clauses, mix.minimum);
    // Computed once for both modes, since scoring must not change which documents match.
    const std::set<DocId> want = brute_docs(q, mix.clauses);
    for (bool scoring : {true, false}) {
      SCOPED_TRACE(::testing::Message() << q.fmt() << (scoring ? " scored" : " unscored"));
      const ScoringMode mode =
          scoring ? ScoringMode::enabled(f.searcher->schema(), *f.searcher) : ScoringMode::disabled(f.searcher->schema());
      auto w = q.weight(mode);
      ASSERT_TRUE(w) << w.error().to_string();
      auto s = (*w)->scorer(f.reader(), 1.0f);
      ASSERT_TRUE(s);
      EXPECT_EQ(kind_of(**s), scoring ? mix.scored : mix.unscored);
      std::set<DocId> got;
      const std::map<DocId, Score> sums = brute_scores(mix.clauses, mode);
      // A new scorer already stands on its first document, so the loop reads doc() before it
      // advances. Advancing first would lose that document.
      for (DocId d = (*s)->doc(); d != TERMINATED; d = (*s)->advance()) {
        got.insert(d);
        if (scoring) {
          // Sums of three or more terms may round differently by order.
          const Score want_score = (sums.contains(d) ? sums.at(d) : 0.0f) + (mix.plus_all ? 1.0f : 0.0f);
          // The tolerance is relative: for an expected score of 5 it allows a difference of
          // 0.00002.
          EXPECT_NEAR((*s)->score(), want_score, 4e-6f * std::abs(want_score)) << "doc " << d;
        }
      }
      EXPECT_EQ(got, want);
      // The fixture deletes nothing, so the count must equal the full expected set.
      EXPECT_EQ(*(*w)->count(f.reader()), want.size());
      std::vector<DocId> runs;
      ASSERT_TRUE((*w)->for_each_no_score(f.reader(), [&](std::span<const DocId> r) { runs.insert(runs.end(), r.begin(), r.end()); }));
      EXPECT_EQ(std::set<DocId>(runs.begin(), runs.end()), want);
      // The set comparison above would hide an id reported twice; comparing the sizes exposes it.
      EXPECT_EQ(runs.size(), want.size());
      // Each sequence uses up its scorer, so the lambda builds a new one from the same weight. The
      // limit kDocs + 2 lies past every id, which lets random seeks run off the end. Four
      // sequences replace the default twelve, as this runs twice for every row.
      conformance::check(
          [&]() -> std::unique_ptr<DocSet> {
            auto b = (*w)->scorer(f.reader(), 1.0f);
            EXPECT_TRUE(b);
            return std::move(*b);
          },
          want, kDocs + 2, rng, 4);
    }
  }
}

TEST(BooleanWeight, PureTermUnionsGoToBlockWand) {
  Fixture& f = fixture();
  const ScoringMode mode = ScoringMode::enabled(f.searcher->schema(), *f.searcher);
  struct Case {
    std::vector<std::string> clauses;
    bool wand;
  };
  // {"a", "b", "zz"} still has two live terms once the absent word is dropped, so it qualifies.
  // {"a", "zz"} is left with one. The other rows fail through missing frequencies, a match-all, a
  // required clause or an exclusion.
  for (const Case& c : std::vector<Case>{{{"a", "b"}, true},
                                         {{"a", "b", "zz"}, true},
                                         {{"a", "zz"}, false},
                                         {{"#a", "#b"}, false},
                                         {{"a", "*"}, false},
                                         {{"+a", "b", "c"}, false},
                                         {{"a", "b", "-c"}, false}}) {
    const BooleanQuery q = make_query(c.clauses);
    auto w = q.weight(mode);
    ASSERT_TRUE(w);
    auto* bw = dynamic_cast<BooleanWeight*>(w->get());
    auto s = bw->complex_scorer(f.reader(), 1.0f, CombinerKind::Sum);
    ASSERT_TRUE(s);
    // The variant holding bare term scorers, not a finished scorer, is the form block_wand takes
    // as input.
    EXPECT_EQ(std::holds_alternative<std::vector<TermScorer>>(*s), c.wand) << q.fmt();
  }
}

TEST(BooleanWeight, MultitermsQueryAndExplain) {
  Fixture& f = fixture();
  const BooleanQuery q = BooleanQuery::new_multiterms_query({qtest::text_term(kBody, "a"), qtest::text_term(kBody, "b")});
  EXPECT_EQ(q.minimum_optional_match(), 1u);
  // With no terms there is nothing to match, so the minimum is 0 and not 1.
  EXPECT_EQ(BooleanQuery::new_multiterms_query({}).minimum_optional_match(), 0u);
  EXPECT_EQ(make_query({"+a", "b"}).minimum_optional_match(), 0u);
  auto w = make_query({"a", "b", "-c"}).weight(ScoringMode::enabled(f.searcher->schema(), *f.searcher));
  ASSERT_TRUE(w);
  // Picks the first document that has both words and escapes the exclusion. By the shares, about
  // 0.40 × 0.20 × 0.95 = 7.6% of documents qualify, or some 228.
  const DocId both = *std::find_if(f.docs["a"].begin(), f.docs["a"].end(),
                                   [&](DocId d) { return f.docs["b"].contains(d) && !f.docs["c"].contains(d); });
  auto e = (*w)->explain(f.reader(), both);
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->description(), "BooleanClause. sum of ...");
  ASSERT_TRUE(e->details());
  // One detail each for "a" and "b"; the excluded clause adds none.
  EXPECT_EQ(e->details()->size(), 2u);
  auto s = (*w)->scorer(f.reader(), 1.0f);
  ASSERT_EQ((*s)->seek(both), both);
  // Exact equality is fair here: a sum of two floats rounds the same in either order.
  EXPECT_EQ(e->value(), (*s)->score());
  // Any document holding "c" is rejected whatever else it holds, so the first one will do.
  const DocId excluded = *f.docs["c"].begin();
  auto bad = (*w)->explain(f.reader(), excluded);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string().find(fmt::format("Document #({}) does not match", excluded)) != std::string::npos, true)
      << bad.error().to_string();
  auto unscored = make_query({"a", "b"}).weight(ScoringMode::disabled(f.searcher->schema()));
  EXPECT_EQ((*unscored)->explain(f.reader(), both)->description(), "BooleanQuery with no scoring");
}

// Builds fresh scorers on each call, because block_wand and term_union take them over and use them
// up. Pass words the index holds: std::get needs the TermScorer alternative.
std::vector<TermScorer> term_scorers(const std::vector<std::string>& words) {
  Fixture& f = fixture();
  std::vector<TermScorer> out;
  for (const auto& w : words) {
    auto tw = TermQuery(qtest::text_term(kBody, w), IndexRecordOption::WithFreqs)
                  .specialized_weight(ScoringMode::enabled(f.searcher->schema(), *f.searcher));
    EXPECT_TRUE(tw);
    auto s = tw->specialized_scorer(f.reader(), 1.0f);
    EXPECT_TRUE(s);
    out.push_back(std::move(std::get<TermScorer>(*s)));
  }
  return out;
}

TEST(BlockWand, ThresholdEdges) {
  // Every document with both words and its exact sum, unpruned.
  std::map<DocId, Score> sums;
  {
    // The two rarest words keep the union small, roughly 180 documents, while some still hold
    // both.
    auto u = term_union(term_scorers({"c", "d"}), CombinerKind::Sum, kDocs);
    for (DocId d = u->doc(); d != TERMINATED; d = u->advance()) sums[d] = u->score();
  }
  Score top = 0;
  DocId top_doc = 0;
  for (auto [d, s] : sums) {
    // The strict comparison keeps the lowest id among equal scores, since the map runs in id
    // order. The later check that seen[0] is top_doc depends on it.
    if (s > top) top = s, top_doc = d;
  }
  // A document whose score equals the threshold is not reported.
  std::vector<DocId> seen;
  // The callback's return value becomes the new threshold, so returning `top` leaves the bar where
  // it started.
  ASSERT_TRUE(block_wand(term_scorers({"c", "d"}), top, [&](DocId d, Score) {
    seen.push_back(d);
    return top;
  }));
  EXPECT_TRUE(seen.empty()) << seen.size();
  // Just below it: exactly that document (and any tie) comes back.
  ASSERT_TRUE(block_wand(term_scorers({"c", "d"}), std::nextafter(top, 0.0f), [&](DocId d, Score s) {
    // nextafter gives the largest float below `top`, so no score can lie between the two, and
    // whatever passes must equal `top`.
    EXPECT_EQ(s, top);
    seen.push_back(d);
    // Keeping the threshold just under `top` lets later ties through as well; returning `s` would
    // shut them out.
    return std::nextafter(top, 0.0f);
  }));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], top_doc);
  // A threshold at the sum of the ceilings: no pivot, nothing at all.
  auto scorers = term_scorers({"a", "b"});
  // Read before the scorers are moved into the call below. No document can score above the sum of
  // the two maxima.
  const Score ceiling = scorers[0].max_score() + scorers[1].max_score();
  int calls = 0;
  ASSERT_TRUE(block_wand(std::move(scorers), ceiling, [&](DocId, Score) { return ++calls, ceiling; }));
  EXPECT_EQ(calls, 0);
  // Below every score: every document of the union, in order, with the
  // union's score.
  std::map<DocId, Score> all;
  // Returning -1 each time keeps the threshold under every score, so nothing is pruned and the
  // result can be compared with the whole union.
  ASSERT_TRUE(block_wand(term_scorers({"c", "d"}), -1.0f, [&](DocId d, Score s) {
    all[d] = s;
    return -1.0f;
  }));
  EXPECT_EQ(all, sums);
}

}  // namespace
}  // namespace zelkor::quarlen::query
