// Boolean searches against brute-force BM25 over random corpora: segments of
// very different average lengths, deleted documents, frequencies of 255 and
// more, words in 1 to about 10,000 documents (full postings blocks and
// tails). OR queries go through block-max WAND, AND and mixed queries
// through the intersection, exclusion and required-optional scorers. For k
// of 1, 3 and 10 the top k must be the brute-force list, ties by address;
// scores are bit for bit for OR queries (terms add in the query's order)
// and where at most two terms add up (the intersection adds its children
// in its own order, so with more the last bit may differ).

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "quarlen/collector/index_reader.h"
#include "quarlen/collector/top_docs.h"
#include "quarlen/query/boolean_query.h"
#include "quarlen/query/index_fixture.h"
#include "quarlen/query/term_query.h"
#include "quarlen/support/bm25_model.h"
#include "storage/fuzz_iters.h"

namespace zelkor::quarlen::collector {
namespace {

using qtest::kBody;
using query::Occur;

// Share of documents (per 10,000) holding each word.
const std::vector<std::pair<std::string, uint32_t>> kWordShares = {
    {"t0", 8600}, {"t1", 4000}, {"t2", 1000}, {"t3", 200}, {"t4", 30}, {"t5", 1}, {"t6", 600}, {"t7", 6000}};

struct BodyCorpus {
  std::vector<std::vector<qtest::Bm25Doc>> segments;
  std::vector<std::set<DocId>> deleted;
  qtest::Bm25Model bm25;  // the searcher's statistics: deleted documents count
};

BodyCorpus make_body_corpus(std::mt19937& rng, qtest::TestIndex& index) {
  BodyCorpus c;
  const std::array<std::pair<uint32_t, uint32_t>, 3> filler = {{{0, 4}, {20, 200}, {0, 30}}};
  const std::array<uint32_t, 3> sizes = {6000, 2000, 3000};
  for (size_t s = 0; s < 3; ++s) {
    std::vector<qtest::Bm25Doc> model;
    std::vector<qtest::TestDoc> docs;
    for (uint32_t d = 0; d < sizes[s]; ++d) {
      qtest::Bm25Doc m;
      std::string text;
      auto add = [&](const std::string& w, uint32_t tf) {
        m.add(w, tf);
        for (uint32_t i = 0; i < tf; ++i) text += (text.empty() ? "" : " ") + w;
      };
      for (const auto& [w, share] : kWordShares) {
        if (rng() % 10000 < share) add(w, 1 + (rng() % 8 == 0 ? rng() % 6 : 0));
      }
      // A few documents with one word hundreds of times.
      if (s == 2 && d % 97 == 3) add(kWordShares[d % kWordShares.size()].first, 250 + rng() % 60);
      const auto [lo, hi] = filler[s];
      const uint32_t n = lo + static_cast<uint32_t>(rng() % (hi - lo + 1));
      for (uint32_t i = 0; i < n; ++i) add("f" + std::to_string(rng() % 30), 1);
      if (text.empty()) add("f0", 1);
      c.bm25.count(m);
      model.push_back(std::move(m));
      docs.push_back({{kBody, text}});
    }
    index.add_segment(docs);
    c.segments.push_back(std::move(model));
  }
  c.deleted = index.delete_some_and_commit(rng);
  return c;
}

struct Clause {
  Occur occur;
  std::string word;
};

std::vector<ScoredAddress> brute_force_search(const BodyCorpus& c, const std::vector<Clause>& clauses, size_t minimum) {
  std::vector<ScoredAddress> out;
  const bool has_required =
      std::any_of(clauses.begin(), clauses.end(), [](const Clause& cl) { return cl.occur == Occur::Required; });
  std::vector<std::string> scoring;  // in the query's order
  for (const Clause& cl : clauses) {
    if (cl.occur != Occur::Excluded) scoring.push_back(cl.word);
  }
  for (uint32_t s = 0; s < c.segments.size(); ++s) {
    for (DocId d = 0; d < c.segments[s].size(); ++d) {
      if (c.deleted[s].contains(d)) continue;
      const qtest::Bm25Doc& m = c.segments[s][d];
      bool ok = true;
      size_t optional = 0;
      for (const Clause& cl : clauses) {
        const bool has = m.tf.contains(cl.word);
        if (cl.occur == Occur::Required) ok = ok && has;
        if (cl.occur == Occur::Excluded) ok = ok && !has;
        if (cl.occur == Occur::Optional) optional += has ? 1 : 0;
      }
      // Without a required clause a document must match an optional one.
      if (ok && optional >= std::max<size_t>(minimum, has_required ? 0 : 1)) {
        out.push_back({c.bm25.score(m, scoring).value_or(0.0f), DocAddress{s, d}});
      }
    }
  }
  std::sort(out.begin(), out.end(), is_better<DocAddress>);
  return out;
}

std::vector<Clause> random_clauses(std::mt19937& rng, int kind) {
  const size_t n = 1 + rng() % 6;
  std::vector<std::string> words;
  for (const auto& [w, share] : kWordShares) words.push_back(w);
  std::shuffle(words.begin(), words.end(), rng);
  std::vector<Clause> out;
  for (size_t i = 0; i < n; ++i) {
    Occur o = Occur::Optional;
    if (kind == 1) o = Occur::Required;
    if (kind == 2) o = static_cast<Occur>(rng() % 3);
    out.push_back({o, words[i]});
  }
  return out;
}

// One corpus for the tests below: building it is most of their time.
struct Shared {
  qtest::TestIndex index;
  BodyCorpus corpus;
  std::optional<Searcher> searcher;
  explicit Shared(std::mt19937& rng) {
    corpus = make_body_corpus(rng, index);
    auto r = reader_builder(index.index()).reload_policy(ReloadPolicy::Manual).try_into();
    EXPECT_TRUE(r) << r.error().to_string();
    searcher.emplace(r->searcher());
  }
};

Shared& shared() {
  static std::mt19937 rng(zelkor::testing::fuzz_seed(361));
  static Shared s(rng);
  return s;
}

TEST(BooleanSearch, TopKEqualsBruteForce) {
  std::mt19937 rng(zelkor::testing::fuzz_seed(363));
  const BodyCorpus& c = shared().corpus;
  const Searcher& searcher = *shared().searcher;
  const int queries = zelkor::testing::fuzz_iters(60);
  for (int qi = 0; qi < queries; ++qi) {
    const int kind = qi % 3;  // OR, AND, mixed
    const std::vector<Clause> clauses = random_clauses(rng, kind);
    std::vector<std::pair<Occur, query::BoxedQuery>> qc;
    for (const Clause& cl : clauses) {
      qc.emplace_back(cl.occur, std::make_unique<query::TermQuery>(qtest::text_term(kBody, cl.word),
                                                                    IndexRecordOption::WithFreqs));
    }
    const query::BooleanQuery q(std::move(qc));
    const std::vector<ScoredAddress> want = brute_force_search(c, clauses, q.minimum_optional_match());
    size_t scoring_terms = 0;
    for (const Clause& cl : clauses) scoring_terms += cl.occur != Occur::Excluded ? 1 : 0;
    const bool exact = scoring_terms <= 2 || kind == 0;
    // Every match at once goes through the plain iteration, not pruning.
    for (size_t k : {size_t{1}, size_t{3}, size_t{10}, std::numeric_limits<size_t>::max()}) {
      SCOPED_TRACE(::testing::Message() << q.fmt() << " k " << k);
      auto got = searcher.search(q, TopBySortKeyCollector(0, k));
      ASSERT_TRUE(got) << got.error().to_string();
      ASSERT_EQ(got->size(), std::min(k, want.size()));
      for (size_t i = 0; i < got->size(); ++i) {
        const ScoredAddress& g = (*got)[i];
        if (exact) {
          EXPECT_EQ(g.doc, want[i].doc) << "rank " << i;
          EXPECT_EQ(std::bit_cast<uint32_t>(g.score), std::bit_cast<uint32_t>(want[i].score)) << "rank " << i;
          continue;
        }
        // The same document, unless the brute-force scores at this rank are
        // within rounding of each other; the score within rounding always.
        const Score tol = 8e-7f * std::abs(want[i].score) * static_cast<Score>(scoring_terms);
        EXPECT_NEAR(g.score, want[i].score, tol) << "rank " << i;
        if (!(g.doc == want[i].doc)) {
          auto it = std::find_if(want.begin(), want.end(), [&](const ScoredAddress& a) { return a.doc == g.doc; });
          ASSERT_NE(it, want.end()) << "rank " << i << " is no match";
          EXPECT_NEAR(it->score, want[i].score, tol) << "rank " << i << " skipped a better document";
        }
      }
    }
  }
}

// With a ceiling, the collector ranks only the matches not above it: for OR
// queries (scores bit for bit), ceilings at ranks of the full list, with
// ties there, and every k from 1 to every match.
TEST(BooleanSearch, ACeilingLeavesTheMatchesBelowIt) {
  std::mt19937 rng(zelkor::testing::fuzz_seed(364));
  const BodyCorpus& c = shared().corpus;
  const Searcher& searcher = *shared().searcher;
  for (int qi = 0; qi < 20; ++qi) {
    const std::vector<Clause> clauses = random_clauses(rng, 0);
    std::vector<std::pair<Occur, query::BoxedQuery>> qc;
    for (const Clause& cl : clauses) {
      qc.emplace_back(cl.occur, std::make_unique<query::TermQuery>(qtest::text_term(kBody, cl.word),
                                                                    IndexRecordOption::WithFreqs));
    }
    const query::BooleanQuery q(std::move(qc));
    const std::vector<ScoredAddress> all = brute_force_search(c, clauses, q.minimum_optional_match());
    if (all.empty()) continue;
    const Score ceiling = all[rng() % std::min<size_t>(all.size(), 200)].score;
    std::vector<ScoredAddress> want;
    for (const auto& v : all) {
      if (!score_above(v.score, ceiling)) want.push_back(v);
    }
    for (size_t k : {size_t{1}, size_t{10}, size_t{1} + rng() % 1000, std::numeric_limits<size_t>::max()}) {
      SCOPED_TRACE(::testing::Message() << q.fmt() << " ceiling " << ceiling << " k " << k);
      auto got = searcher.search(q, TopBySortKeyCollector(0, k, ceiling));
      ASSERT_TRUE(got) << got.error().to_string();
      ASSERT_EQ(got->size(), std::min(k, want.size()));
      for (size_t i = 0; i < got->size(); ++i) {
        EXPECT_EQ((*got)[i].doc, want[i].doc) << "rank " << i;
        EXPECT_EQ(std::bit_cast<uint32_t>((*got)[i].score), std::bit_cast<uint32_t>(want[i].score)) << "rank " << i;
      }
    }
  }
}

// Block-max WAND itself, per segment, with a threshold that the callback
// raises: unions of two to five terms report exactly what an unpruned walk
// of the union reports under the same threshold updates, scores to the bit.
TEST(BooleanSearch, WandReportsWhatTheUnionReports) {
  std::mt19937 rng(zelkor::testing::fuzz_seed(362));
  const Searcher& searcher = *shared().searcher;
  const query::ScoringMode mode = query::ScoringMode::enabled(searcher.schema(), searcher);
  auto scorers = [&](const std::vector<std::string>& words, uint32_t s) {
    std::vector<query::TermScorer> out;
    for (const auto& word : words) {
      auto tw = query::TermQuery(qtest::text_term(kBody, word), IndexRecordOption::WithFreqs).specialized_weight(mode);
      EXPECT_TRUE(tw);
      auto sc = tw->specialized_scorer(searcher.segment_reader(s), 1.0f);
      EXPECT_TRUE(sc);
      if (auto* t = std::get_if<query::TermScorer>(&*sc)) out.push_back(std::move(*t));
    }
    return out;
  };
  for (int trial = 0; trial < 40; ++trial) {
    std::vector<std::string> words;
    for (const auto& [w, share] : kWordShares) words.push_back(w);
    std::shuffle(words.begin(), words.end(), rng);
    words.resize(2 + rng() % 4);
    const uint32_t s = rng() % 3;
    const Score step = static_cast<Score>(rng() % 100) / 100.0f;
    const Score start = trial % 4 == 0 ? kLowestScore : static_cast<Score>(rng() % 1000) / 100.0f;
    SCOPED_TRACE(::testing::Message() << words[0] << " " << words[1] << " and " << words.size() - 2 << " more, segment "
                                      << s << " start " << start);
    auto raise = [&](Score threshold, Score score) { return std::max(threshold, score * step); };
    std::vector<std::pair<DocId, Score>> want;
    {
      auto u = query::term_union(scorers(words, s), query::CombinerKind::Sum, searcher.segment_reader(s).num_docs());
      Score t = start;
      for (DocId d = u->doc(); d != TERMINATED; d = u->advance()) {
        const Score sc = u->score();
        if (sc > t) {
          want.push_back({d, sc});
          t = raise(t, sc);
        }
      }
    }
    std::vector<std::pair<DocId, Score>> got;
    Score t = start;
    ASSERT_TRUE(query::block_wand(scorers(words, s), start, [&](DocId d, Score sc) {
      got.push_back({d, sc});
      return t = raise(t, sc);
    }));
    ASSERT_EQ(got, want);
  }
}

// The searcher hands each term weight the term's entry per segment, looked
// up once; a statistics source without them makes every scorer look the
// term up itself. Both give the same hits, scores to the bit, for queries
// of every kind and for every match at once.
TEST(BooleanSearch, TermEntriesFromTheSearcherAnswerAsLookups) {
  struct LookupsOnly final : fieldnorm::Bm25StatisticsProvider {
    const Searcher* searcher;
    explicit LookupsOnly(const Searcher& s) : searcher(&s) {}
    Result<uint64_t> total_num_tokens(Field f) const override { return searcher->total_num_tokens(f); }
    Result<uint64_t> total_num_docs() const override { return searcher->total_num_docs(); }
    Result<uint64_t> doc_freq(const Term& t) const override { return searcher->doc_freq(t); }
  };
  std::mt19937 rng(zelkor::testing::fuzz_seed(365));
  const Searcher& searcher = *shared().searcher;
  const LookupsOnly lookups(searcher);
  for (int qi = 0; qi < 30; ++qi) {
    std::vector<std::pair<Occur, query::BoxedQuery>> qc;
    for (const Clause& cl : random_clauses(rng, qi % 3)) {
      qc.emplace_back(cl.occur, std::make_unique<query::TermQuery>(qtest::text_term(kBody, cl.word),
                                                                    IndexRecordOption::WithFreqs));
    }
    // A word in no document as well, now and then.
    if (qi % 4 == 0) {
      qc.emplace_back(Occur::Optional, std::make_unique<query::TermQuery>(qtest::text_term(kBody, "absent"),
                                                                         IndexRecordOption::WithFreqs));
    }
    const query::BooleanQuery q(std::move(qc));
    for (size_t k : {size_t{10}, std::numeric_limits<size_t>::max()}) {
      SCOPED_TRACE(::testing::Message() << q.fmt() << " k " << k);
      auto got = searcher.search(q, TopBySortKeyCollector(0, k));
      auto want = searcher.search_with_statistics_provider(q, TopBySortKeyCollector(0, k), lookups);
      ASSERT_TRUE(got && want);
      ASSERT_EQ(got->size(), want->size());
      for (size_t i = 0; i < got->size(); ++i) {
        EXPECT_EQ((*got)[i].doc, (*want)[i].doc) << "rank " << i;
        EXPECT_EQ(std::bit_cast<uint32_t>((*got)[i].score), std::bit_cast<uint32_t>((*want)[i].score)) << "rank " << i;
      }
    }
  }
}

}  // namespace
}  // namespace zelkor::quarlen::collector
