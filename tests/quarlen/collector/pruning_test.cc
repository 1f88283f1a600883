// Single-term pruning against brute-force BM25: random corpora in segments
// of very different document lengths (so segment and searcher averages
// differ), a field without fieldnorms and one without frequencies,
// frequencies of 255 and more, documents made of one word repeated as many
// times as a fieldnorm step, deleted documents. The top-k collector over the
// pruning loop must return the brute-force list, scores bit for bit, ties by
// address; and the loop itself must report exactly what an unpruned walk
// with the same threshold updates reports.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <map>
#include <random>
#include <set>

#include "quarlen/collector/index_reader.h"
#include "quarlen/collector/top_docs.h"
#include "quarlen/fieldnorm/fieldnorm.h"
#include "quarlen/query/boolean_query.h"
#include "quarlen/query/index_fixture.h"
#include "quarlen/query/term_query.h"
#include "quarlen/support/bm25_model.h"
#include "storage/fuzz_iters.h"

namespace zelkor::quarlen::collector {
namespace {

using qtest::kBody;
using qtest::kIds;
using qtest::kTags;

const std::array<Field, 3> kFields = {kBody, kTags, kIds};
const std::vector<std::string> kQueryWords = {"w0", "w1", "w2", "w3"};

using ModelDoc = std::array<qtest::Bm25Doc, 3>;  // by field

struct FieldsCorpus {
  std::vector<std::vector<ModelDoc>> segments;
  std::vector<std::set<DocId>> deleted;
};

std::vector<std::string> random_tokens(std::mt19937& rng, uint32_t len) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < len; ++i) {
    const uint32_t r = rng() % 100;
    out.push_back(r < 30 ? "w0" : r < 40 ? "w1" : r < 43 ? "w2" : r < 44 ? "w3" : "z" + std::to_string(rng() % 40));
  }
  return out;
}

// One word alone, as often as the lengths at and around fieldnorm steps, and
// frequencies past 255.
std::vector<uint32_t> extreme_lengths() {
  std::vector<uint32_t> out = {255, 256, 300, 1000};
  for (uint8_t id : {uint8_t{24}, uint8_t{40}, uint8_t{41}, uint8_t{60}}) {
    const uint32_t step = fieldnorm::id_to_fieldnorm(id);
    out.insert(out.end(), {step - 1, step, step + 1});
  }
  return out;
}

FieldsCorpus make_fields_corpus(std::mt19937& rng, qtest::TestIndex& index) {
  FieldsCorpus c;
  // Short documents, long documents, then a mix with the extreme ones.
  const std::array<std::pair<uint32_t, uint32_t>, 3> lengths = {{{1, 6}, {20, 400}, {1, 60}}};
  const std::array<uint32_t, 3> sizes = {300, 150, 260};
  const std::vector<uint32_t> extremes = extreme_lengths();
  for (size_t s = 0; s < 3; ++s) {
    std::vector<ModelDoc> model;
    std::vector<qtest::TestDoc> docs;
    for (uint32_t d = 0; d < sizes[s]; ++d) {
      ModelDoc m;
      qtest::TestDoc doc;
      for (size_t f = 0; f < 3; ++f) {
        std::vector<std::string> tokens;
        if (s == 2 && d % 13 == 5) {
          const uint32_t len = extremes[(d / 13 + f) % extremes.size()];
          tokens.assign(len, kQueryWords[(d / 13) % 2]);
        } else {
          const auto [lo, hi] = lengths[s];
          tokens = random_tokens(rng, lo + static_cast<uint32_t>(rng() % (hi - lo + 1)));
        }
        std::string text;
        for (const auto& t : tokens) {
          m[f].add(t);
          text += text.empty() ? t : " " + t;
        }
        doc.push_back({kFields[f], text});
      }
      model.push_back(std::move(m));
      docs.push_back(std::move(doc));
    }
    index.add_segment(docs);
    c.segments.push_back(std::move(model));
  }
  c.deleted = index.delete_some_and_commit(rng);
  return c;
}

// BM25 computed from the model alone.
struct Brute {
  fieldnorm::Bm25Weight weight;
  std::vector<std::vector<std::optional<Score>>> scores;  // by segment and doc; none when absent
};

Brute brute_force_scores(const FieldsCorpus& c, size_t f, const std::string& word) {
  qtest::Bm25Model bm25;
  for (const auto& seg : c.segments) {
    for (const auto& d : seg) bm25.count(d[f]);
  }
  Brute b{bm25.weight(word), {}};
  for (const auto& seg : c.segments) {
    auto& out = b.scores.emplace_back();
    for (const auto& d : seg) {
      auto it = d[f].tf.find(word);
      if (it == d[f].tf.end()) {
        out.push_back(std::nullopt);
        continue;
      }
      // Tags keep no fieldnorms (id 1 for all), ids no frequencies (tf 1).
      const uint8_t id = kFields[f] == kTags ? 1 : fieldnorm::fieldnorm_to_id(d[f].len);
      out.push_back(b.weight.score(id, kFields[f] == kIds ? 1 : it->second));
    }
  }
  return b;
}

TEST(Pruning, TopKEqualsBruteForce) {
  for (uint32_t corpus = 0; corpus < 2; ++corpus) {
    std::mt19937 rng(zelkor::testing::fuzz_seed(351 + corpus));
    qtest::TestIndex index;
    const FieldsCorpus c = make_fields_corpus(rng, index);
    auto r = reader_builder(index.index()).reload_policy(ReloadPolicy::Manual).try_into();
    ASSERT_TRUE(r) << r.error().to_string();
    const Searcher searcher = r->searcher();
    ASSERT_EQ(searcher.segment_readers().size(), 3u);
    for (size_t f = 0; f < 3; ++f) {
      for (const std::string& word : kQueryWords) {
        SCOPED_TRACE(::testing::Message() << "corpus " << corpus << " field " << f << " word " << word);
        const Brute b = brute_force_scores(c, f, word);
        std::vector<ScoredAddress> all;
        for (uint32_t s = 0; s < 3; ++s) {
          for (DocId d = 0; d < b.scores[s].size(); ++d) {
            if (b.scores[s][d] && !c.deleted[s].contains(d)) all.push_back({*b.scores[s][d], DocAddress{s, d}});
          }
        }
        std::sort(all.begin(), all.end(), is_better<DocAddress>);
        const query::TermQuery q(qtest::text_term(kFields[f], word), IndexRecordOption::WithFreqs);
        for (size_t k : {1, 2, 10}) {
          auto got = searcher.search(q, TopBySortKeyCollector(0, k));
          ASSERT_TRUE(got) << got.error().to_string();
          ASSERT_EQ(got->size(), std::min(k, all.size())) << "k " << k;
          for (size_t i = 0; i < got->size(); ++i) {
            EXPECT_EQ((*got)[i].doc, all[i].doc) << "k " << k << " rank " << i;
            EXPECT_EQ(std::bit_cast<uint32_t>((*got)[i].score), std::bit_cast<uint32_t>(all[i].score))
                << "k " << k << " rank " << i;
          }
        }
      }
    }
  }
}

TEST(Pruning, LoopReportsWhatAnUnprunedWalkReports) {
  std::mt19937 rng(zelkor::testing::fuzz_seed(353));
  qtest::TestIndex index;
  const FieldsCorpus c = make_fields_corpus(rng, index);
  auto r = reader_builder(index.index()).reload_policy(ReloadPolicy::Manual).try_into();
  ASSERT_TRUE(r);
  const Searcher searcher = r->searcher();
  for (size_t f = 0; f < 3; ++f) {
    for (const std::string& word : kQueryWords) {
      const Brute b = brute_force_scores(c, f, word);
      // The term alone, and as the only clause of a boolean query, optional
      // or required: each prunes on its own blocks and must report the same.
      const query::ScoringMode mode = query::ScoringMode::enabled(searcher.schema(), searcher);
      auto term = [&] { return std::make_unique<query::TermQuery>(qtest::text_term(kFields[f], word), IndexRecordOption::WithFreqs); };
      std::vector<query::BoxedWeight> weights;
      weights.push_back(*term()->weight(mode));
      for (query::Occur occur : {query::Occur::Optional, query::Occur::Required}) {
        std::vector<std::pair<query::Occur, query::BoxedQuery>> clauses;
        clauses.emplace_back(occur, term());
        weights.push_back(*query::BooleanQuery(std::move(clauses)).weight(mode));
      }
      Score top = 0;
      for (const auto& seg : b.scores) {
        for (const auto& s : seg) top = std::max(top, s.value_or(0));
      }
      for (uint32_t s = 0; s < 3; ++s) {
        std::vector<Score> present;
        for (const auto& score : b.scores[s]) {
          if (score) present.push_back(*score);
        }
        for (int trial = 0; trial < 9; ++trial) {
          SCOPED_TRACE(::testing::Message() << "field " << f << " word " << word << " segment " << s << " trial "
                                            << trial);
          // A starting threshold anywhere up to the best score; the
          // callback raises it by a random fraction of the score it sees.
          // The last trials start on a document's own score and raise the
          // threshold to each score seen, so that blocks whose maximum
          // equals it come up.
          const bool exact = trial >= 6 && !present.empty();
          Score start = trial == 0 ? kLowestScore : top * static_cast<Score>(rng() % 1000) / 1000.0f;
          if (exact) start = present[rng() % present.size()];
          const Score step = exact ? 1.0f : static_cast<Score>(rng() % 100) / 100.0f;
          auto raise = [&](Score threshold, Score score) { return std::max(threshold, score * step); };
          std::vector<std::pair<DocId, Score>> want;
          Score t = start;
          for (DocId d = 0; d < b.scores[s].size(); ++d) {
            if (b.scores[s][d] && *b.scores[s][d] > t) {
              want.push_back({d, *b.scores[s][d]});
              t = raise(t, *b.scores[s][d]);
            }
          }
          for (size_t k = 0; k < weights.size(); ++k) {
            std::vector<std::pair<DocId, Score>> got;
            t = start;
            ASSERT_TRUE(weights[k]->for_each_pruning(start, searcher.segment_reader(s), [&](DocId d, Score score) {
              got.push_back({d, score});
              return t = raise(t, score);
            }));
            ASSERT_EQ(got, want) << "query form " << k;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace zelkor::quarlen::collector
