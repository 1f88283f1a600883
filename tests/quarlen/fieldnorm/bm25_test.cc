/*
 * Pins the BM25 arithmetic, in many places to the last bit, and checks that scores, explanations
 * and score ceilings agree with it. The first group of tests passes document counts and the
 * average length directly; the second lets for_terms fetch them from a fake provider. Expected
 * values are rebuilt from literals or from idf, so a reordered float expression in the weight code
 * can fail here although it is equal on paper.
 */
#include "quarlen/fieldnorm/bm25.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quarlen/fieldnorm/fieldnorm.h"

namespace zelkor::quarlen::fieldnorm {
namespace {

// Comparing patterns separates 0 from -0 and lets a NaN match an identical NaN, neither of which
// == does.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// The patterns are those of 1.2f, 0.75f and 2.2f. The last shows that K1 + 1 rounds to the same
// float as the literal 2.2f used in the weight checks below.
TEST(Bm25Test, ConstantsAreTheExactFloats) {
  EXPECT_EQ(bits(K1), 0x3f99999au);
  EXPECT_EQ(bits(B), 0x3f400000u);
  EXPECT_EQ(bits(K1 + 1.0f), 0x400ccccdu);
}

TEST(Bm25Test, IdfEdgeValues) {
  // n = N: small but positive.
  const float all = *idf(10, 10);
  // A term found in every document must still add to the score. The 1 inside the logarithm ensures
  // it: 0.5 / 10.5 + 1 is about 1.048, whose logarithm is about 0.047.
  EXPECT_GT(all, 0.0f);
  EXPECT_EQ(bits(all), bits(std::log(0.5f / 10.5f + 1.0f)));
  // n = 0.
  EXPECT_EQ(bits(*idf(0, 10)), bits(std::log(10.5f / 0.5f + 1.0f)));
  // With n = N = 1 this is log(0.5 / 1.5 + 1) = log(1.3333).
  EXPECT_NEAR(*idf(1, 1), 0.28768f, 1e-5);
  // An empty index: N = 0, n = 0.
  EXPECT_NEAR(*idf(0, 0), std::log(2.0f), 1e-6);
}

TEST(Bm25Test, DocFreqAboveDocCountIsCorruption) {
  auto r = idf(11, 10);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<DataCorruption>());
  // The document count comes first in the message, then the frequency that exceeds it.
  EXPECT_EQ(r.error().get_if<DataCorruption>()->comment, "10 >= 11");
  EXPECT_FALSE(Bm25Weight::for_one_term(3, 2, 1.0f));
  EXPECT_FALSE(Bm25Weight::for_one_term_without_explain(3, 2, 1.0f));
  // The first frequency is valid for 4 documents and the second is not; one bad entry fails the
  // whole call.
  const uint64_t freqs[] = {1, 5};
  EXPECT_FALSE(Bm25Weight::for_doc_freqs(freqs, 4, 1.0f));
}

// The cache holds, for each fieldnorm id, the part of the denominator that depends on length.
// Multiplying by 0.75 before dividing by the average is part of the contract, since the other
// order can round differently.
TEST(Bm25Test, CacheIsEvaluatedInTheFixedOrder) {
  const float avg = 7.3f;
  auto w = *Bm25Weight::for_one_term(3, 100, avg);
  for (int id = 0; id < 256; ++id) {
    const float dl = static_cast<float>(id_to_fieldnorm(static_cast<uint8_t>(id)));
    EXPECT_EQ(bits(w.cache()[id]), bits(((dl * 0.75f) / avg + 0.25f) * 1.2f)) << id;
  }
}

// The table is kept from one weight to the next: every weight still holds
// the table of its own average, whichever average came before, on any
// thread (0 and -0 and NaN included: they divide apart).
TEST(Bm25Test, EachWeightHoldsTheTableOfItsOwnAverage) {
  auto literal = [](float avg, int id) {
    const float dl = static_cast<float>(id_to_fieldnorm(static_cast<uint8_t>(id)));
    return ((dl * 0.75f) / avg + 0.25f) * 1.2f;
  };
  auto check = [&](uint32_t seed) {
    // Repeats of 7.3 allow a table to be reused, and the other values force a change. 0 and -0
    // compare equal but divide to opposite infinities, and the last two are neighbouring floats,
    // so a reuse test based on == or on a tolerance would pick a wrong table.
    const float averages[] = {7.3f, 7.3f, 12.5f, 7.3f, 0.0f, -0.0f, std::nanf(""), 1.0f, 1.0000001f};
    std::mt19937 rng(seed);
    std::vector<Bm25Weight> kept;
    for (int round = 0; round < 200; ++round) {
      const float avg = averages[rng() % std::size(averages)];
      kept.push_back(*Bm25Weight::for_one_term(3, 100, avg));
      if (round % 2 == 0) kept.push_back(*Bm25Weight::for_one_term_without_explain(3, 100, avg));
    }
    // Checking starts only after all 300 weights exist, so a table overwritten by a later weight
    // would be noticed.
    for (const Bm25Weight& w : kept) {
      // Steps of 17 reach both ends, 0 and 255.
      for (int id = 0; id < 256; id += 17) {
        if (bits(w.cache()[id]) != bits(literal(w.average_fieldnorm(), id))) return false;
      }
    }
    return true;
  };
  bool other = false;
  // A second thread builds weights from another seed at the same time. Its result is a plain bool,
  // which may be read only after the join.
  std::thread beside([&] { other = check(2); });
  EXPECT_TRUE(check(1));
  beside.join();
  EXPECT_TRUE(other);
}

// At average length the cache entry is (0.75 + 0.25) * 1.2 = 1.2, so a frequency of 1 gives 1 /
// 2.2, which cancels the K1 + 1 factor in the weight. The three lengths have exact ids, so no
// rounding of the length disturbs this.
TEST(Bm25Test, TfOneAtAverageLengthScoresTheIdf) {
  for (uint32_t len : {1u, 10u, 40u}) {
    const uint8_t id = fieldnorm_to_id(len);
    auto w = *Bm25Weight::for_one_term(7, 1000, static_cast<float>(id_to_fieldnorm(id)));
    EXPECT_FLOAT_EQ(w.score(id, 1), *idf(7, 1000)) << len;
  }
}

TEST(Bm25Test, OneTermExplanationMatchesTheScoreBitForBit) {
  auto w = *Bm25Weight::for_one_term(3, 50, 12.5f);
  // The arguments are a fieldnorm id and a term frequency. Id 20 stands for 20 tokens, hence the
  // dl row below. The frequency factor is 4 / (4 + 1.2 * (0.25 + 0.75 * 20 / 12.5)) = 4 / 5.74,
  // about 0.697.
  const Explanation e = w.explain(20, 4);
  EXPECT_EQ(bits(e.value()), bits(w.score(20, 4)));
  EXPECT_EQ(e.description(), "TermQuery, product of...");
  ASSERT_TRUE(e.details());
  const auto& kids = *e.details();
  ASSERT_EQ(kids.size(), 3u);
  EXPECT_EQ(kids[0].description(), "(K1+1)");
  EXPECT_EQ(bits(kids[0].value()), 0x400ccccdu);
  EXPECT_EQ(kids[1].description(), "idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))");
  ASSERT_TRUE(kids[1].details());
  EXPECT_EQ((*kids[1].details())[0].description(), "n, number of docs containing this term");
  EXPECT_EQ((*kids[1].details())[0].value(), 3.0f);
  EXPECT_EQ((*kids[1].details())[1].description(), "N, total number of docs");
  EXPECT_EQ((*kids[1].details())[1].value(), 50.0f);
  const Explanation& tf = kids[2];
  EXPECT_EQ(tf.description(), "freq / (freq + k1 * (1 - b + b * dl / avgdl))");
  ASSERT_TRUE(tf.details());
  const std::pair<const char*, float> rows[] = {
      {"freq, occurrences of term within document", 4.0f},
      {"k1, term saturation parameter", 1.2f},
      {"b, length normalization parameter", 0.75f},
      {"dl, length of field", 20.0f},
      {"avgdl, average length of field", 12.5f},
  };
  ASSERT_EQ(tf.details()->size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*tf.details())[i].description(), rows[i].first);
    EXPECT_EQ((*tf.details())[i].value(), rows[i].second);
  }
}

TEST(Bm25Test, SeveralTermsSumTheirIdfsUnderOneNode) {
  const uint64_t freqs[] = {3, 9};
  auto w = *Bm25Weight::for_doc_freqs(freqs, 40, 5.0f);
  ASSERT_TRUE(w.idf_explain());
  EXPECT_EQ(w.idf_explain()->description(), "idf");
  EXPECT_FALSE(w.idf_explain()->details());
  // Summed from zero in the order of the terms, because float addition can round differently when
  // regrouped.
  const float sum = 0.0f + *idf(3, 40) + *idf(9, 40);
  EXPECT_EQ(bits(w.idf_explain()->value()), bits(sum));
  EXPECT_EQ(bits(w.weight()), bits(sum * 2.2f));
  const Explanation e = w.explain(5, 2);
  EXPECT_EQ((*e.details())[1].description(), "idf");
  EXPECT_EQ(bits(e.value()), bits(w.score(5, 2)));
}

TEST(Bm25Test, WithoutExplainHasNoIdfNode) {
  auto w = *Bm25Weight::for_one_term_without_explain(3, 50, 12.5f);
  auto x = *Bm25Weight::for_one_term(3, 50, 12.5f);
  EXPECT_FALSE(w.idf_explain());
  EXPECT_EQ(bits(w.weight()), bits(x.weight()));
  const Explanation e = w.explain(3, 1);
  // Two children instead of three: code that picks a child by position must allow for the absent
  // idf node.
  EXPECT_EQ(e.details()->size(), 2u);
  EXPECT_EQ(bits(e.value()), bits(w.score(3, 1)));
}

TEST(Bm25Test, BoostedCopySharesTheCache) {
  auto w = *Bm25Weight::for_one_term(3, 50, 12.5f);
  auto b = w.boost_by(2.5f);
  // The table depends on the average length alone, so a boost changes the weight and can keep the
  // same table. Comparing addresses proves the sharing, which equal contents would not.
  EXPECT_EQ(&w.cache(), &b.cache());
  EXPECT_EQ(bits(b.weight()), bits(w.weight() * 2.5f));
  EXPECT_EQ(bits(b.explain(9, 3).value()), bits(b.score(9, 3)));
  // The frequency factor stays below 1 on paper, so the weight itself bounds the score.
  EXPECT_EQ(b.max_score(), b.weight());
}

// The ceiling holds for every document, including those whose frequency
// exceeds the count their fieldnorm id stands for (tf = length = 43 has
// id 41, count 42).
TEST(Bm25Test, MaxScoreIsACeilingForEveryIdAndFrequency) {
  std::mt19937 rng(7);
  for (float avg : {0.9f, 1.0f, 3.0f, 1000.0f}) {
    auto w = *Bm25Weight::for_one_term(1, 100, avg);
    EXPECT_GE(w.max_score(), w.score(fieldnorm_to_id(43), 43)) << avg;
    for (int i = 0; i < 2000; ++i) {
      const uint8_t id = static_cast<uint8_t>(rng());
      // Half the draws are ordinary frequencies from 1 to 300, the rest any 32-bit number. Huge
      // ones bring the factor so close to 1 that rounding may reach the ceiling, hence GE and not
      // GT.
      const uint32_t tf = rng() % 2 ? rng() % 300 + 1 : rng();
      EXPECT_GE(w.max_score(), w.score(id, tf)) << avg << " " << int(id) << " " << tf;
    }
  }
}

}  // namespace
}  // namespace zelkor::quarlen::fieldnorm

namespace zelkor::quarlen::fieldnorm {
namespace {

// Statistics set by hand. The field is ignored and terms are looked up by their bytes; a term
// missing from freqs makes at() throw, so a test must enter each term it asks for.
struct FakeStats : Bm25StatisticsProvider {
  uint64_t tokens = 0, docs = 0;
  std::map<std::string, uint64_t> freqs;
  bool fail_docs = false;
  Result<uint64_t> total_num_tokens(Field) const override { return tokens; }
  Result<uint64_t> total_num_docs() const override {
    if (fail_docs) return std::unexpected(QuarlenError::system_error("stats"));
    return docs;
  }
  Result<uint64_t> doc_freq(const Term& t) const override { return freqs.at(std::string(t.value_bytes())); }
};

TEST(Bm25ForTermsTest, OneTermAndSeveralFromTheProvider) {
  FakeStats stats;
  stats.tokens = 300;
  stats.docs = 40;
  stats.freqs = {{"a", 3}, {"b", 9}};
  const Term a = Term::from_field_text(Field(1), "a");
  const Term b = Term::from_field_text(Field(1), "b");

  // The average is tokens over documents, 300 / 40 = 7.5. A single term keeps the detailed idf
  // node, while two terms get the plain sum.
  auto one = *Bm25Weight::for_terms(stats, std::span(&a, 1));
  EXPECT_EQ(one.average_fieldnorm(), 300.0f / 40.0f);
  EXPECT_EQ(one.idf_explain()->description(), "idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))");
  EXPECT_EQ(bits(one.weight()), bits(*idf(3, 40) * 2.2f));

  const Term both[] = {a, b};
  auto two = *Bm25Weight::for_terms(stats, both);
  EXPECT_EQ(two.idf_explain()->description(), "idf");
  EXPECT_EQ(bits(two.idf_explain()->value()), bits(0.0f + *idf(3, 40) + *idf(9, 40)));

  stats.freqs["b"] = 41;
  auto bad = Bm25Weight::for_terms(stats, both);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().get_if<DataCorruption>()->comment, "40 >= 41");

  // "b" still has its impossible frequency of 41, so this also shows that a failure to read the
  // document count is reported ahead of the corruption check.
  stats.fail_docs = true;
  auto failed = Bm25Weight::for_terms(stats, both);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<QuarlenError::SystemError>());
}

}  // namespace
}  // namespace zelkor::quarlen::fieldnorm
