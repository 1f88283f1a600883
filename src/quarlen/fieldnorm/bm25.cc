/*
 * Turns collection statistics into BM25 weights and explains the scores they give. The factories
 * take a document count, an average field length and document frequencies, from the caller or a
 * provider, pass the frequencies through idf, and end in one factor plus a table of 256 length
 * denominators, so scoring needs only a lookup and a little arithmetic. Finished tables are never
 * modified, which lets weights share them; the per-thread slot for the latest table is the only
 * mutable state.
 */
#include "quarlen/fieldnorm/bm25.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "quarlen/fieldnorm/fieldnorm.h"

namespace zelkor::quarlen::fieldnorm {
namespace {

constexpr Score kK1Plus1 = K1 + 1.0f;

std::shared_ptr<const std::array<Score, 256>> compute_cache(Score average) {
  // The table depends on the average alone, which changes only as the
  // index does: a thread's searches reuse its last one instead of
  // allocating and filling a table for every term of every search.
  thread_local uint32_t last_bits = 0;
  thread_local std::shared_ptr<const std::array<Score, 256>> last;
  const auto bits = std::bit_cast<uint32_t>(average);
  // The null test matters on a thread's first call: last_bits starts as the bit pattern of 0.0f
  // and would match a zero average. Comparing bits also lets a NaN average match itself, which ==
  // would not.
  if (last && last_bits == bits) return last;
  auto cache = std::make_shared<std::array<Score, 256>>();
  // A uint8_t counter would wrap and never reach 256. With average 10, a field of 20 tokens (id
  // 20) gets (20 × 0.75 / 10 + 0.25) × 1.2 = 2.1, and one of average length gets K1 itself, 1.2.
  for (size_t id = 0; id < 256; ++id) {
    const Score dl = static_cast<Score>(id_to_fieldnorm(static_cast<uint8_t>(id)));
    (*cache)[id] = ((dl * B) / average + (1.0f - B)) * K1;
  }
  last_bits = bits;
  last = cache;
  return cache;
}

// The document count and the field's average length, asked in that order
// of the provider (tokens first).
Result<std::pair<uint64_t, Score>> field_statistics(const Bm25StatisticsProvider& provider, Field field) {
  const uint64_t total_tokens = ZK_TRY(provider.total_num_tokens(field));
  const uint64_t doc_count = ZK_TRY(provider.total_num_docs());
  return std::pair{doc_count, static_cast<Score>(total_tokens) / static_cast<Score>(doc_count)};
}

}  // namespace

Result<Score> idf(uint64_t doc_freq, uint64_t doc_count) {
  // Must come before the unsigned subtraction below, which would otherwise wrap to a huge count.
  // Equality passes: a term may be in every document.
  if (doc_freq > doc_count) {
    return std::unexpected(QuarlenError::data_corruption(fmt::format("{} >= {}", doc_count, doc_freq)));
  }
  const Score x = (static_cast<Score>(doc_count - doc_freq) + 0.5f) / (static_cast<Score>(doc_freq) + 0.5f);
  // Adding 1 keeps the logarithm from going negative for common terms: N = 10, n = 10 gives ln(0.5
  // / 10.5 + 1) ≈ 0.047, while n = 2 gives ln(8.5 / 2.5 + 1) ≈ 1.48.
  return std::log(x + 1.0f);
}

Bm25Weight Bm25Weight::create(Explanation idf_explain, Score average_fieldnorm) {
  // Read the value first: the next line moves the explanation away.
  const Score weight = idf_explain.value() * kK1Plus1;
  return Bm25Weight(std::move(idf_explain), weight, compute_cache(average_fieldnorm), average_fieldnorm);
}

Result<Bm25Weight> Bm25Weight::for_one_term(uint64_t doc_freq, uint64_t doc_count, Score average_fieldnorm) {
  const Score value = ZK_TRY(idf(doc_freq, doc_count));
  Explanation explain("idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))", value);
  explain.add_const("n, number of docs containing this term", static_cast<Score>(doc_freq));
  explain.add_const("N, total number of docs", static_cast<Score>(doc_count));
  return create(std::move(explain), average_fieldnorm);
}

Result<Bm25Weight> Bm25Weight::for_one_term_without_explain(uint64_t doc_freq, uint64_t doc_count,
                                                            Score average_fieldnorm) {
  const Score value = ZK_TRY(idf(doc_freq, doc_count));
  return Bm25Weight(std::nullopt, value * kK1Plus1, compute_cache(average_fieldnorm), average_fieldnorm);
}

Result<Bm25Weight> Bm25Weight::for_doc_freqs(std::span<const uint64_t> doc_freqs, uint64_t doc_count,
                                             Score average_fieldnorm) {
  if (doc_freqs.size() == 1) return for_one_term(doc_freqs[0], doc_count, average_fieldnorm);
  Score sum = 0.0f;
  for (uint64_t n : doc_freqs) sum += ZK_TRY(idf(n, doc_count));
  return create(Explanation("idf", sum), average_fieldnorm);
}

Result<Bm25Weight> Bm25Weight::for_terms(const Bm25StatisticsProvider& provider, std::span<const Term> terms) {
  assert(!terms.empty() && "Bm25 requires at least one term");
  const Field field = terms[0].field();
  assert(std::all_of(terms.begin(), terms.end(), [&](const Term& t) { return t.field() == field; }) &&
         "All terms must belong to the same field.");
  const auto [doc_count, average] = ZK_TRY(field_statistics(provider, field));
  if (terms.size() == 1) return for_one_term(ZK_TRY(provider.doc_freq(terms[0])), doc_count, average);
  Score sum = 0.0f;
  // A term listed twice adds its idf twice.
  for (const Term& t : terms) sum += ZK_TRY(idf(ZK_TRY(provider.doc_freq(t)), doc_count));
  return create(Explanation("idf", sum), average);
}

Result<Bm25Weight> Bm25Weight::for_term_doc_freq(const Bm25StatisticsProvider& provider, Field field,
                                                uint64_t doc_freq) {
  const auto [doc_count, average] = ZK_TRY(field_statistics(provider, field));
  // Spares a search for a missing word the explanation's allocations.
  if (doc_freq == 0) return for_one_term_without_explain(doc_freq, doc_count, average);
  return for_one_term(doc_freq, doc_count, average);
}

Bm25Weight Bm25Weight::boost_by(Score boost) const {
  // Only the factor is scaled; the idf explanation keeps its unboosted value.
  return Bm25Weight(idf_explain_, weight_ * boost, cache_, average_fieldnorm_);
}

Explanation Bm25Weight::explain(uint8_t fieldnorm_id, uint32_t term_freq) const {
  const Score tf = static_cast<Score>(term_freq);
  const Score tf_factor = tf / ((*cache_)[fieldnorm_id] + tf);
  Explanation tf_explain("freq / (freq + k1 * (1 - b + b * dl / avgdl))", tf_factor);
  tf_explain.add_const("freq, occurrences of term within document", tf);
  tf_explain.add_const("k1, term saturation parameter", K1);
  tf_explain.add_const("b, length normalization parameter", B);
  tf_explain.add_const("dl, length of field", static_cast<Score>(id_to_fieldnorm(fieldnorm_id)));
  tf_explain.add_const("avgdl, average length of field", average_fieldnorm_);

  // weight_ already contains idf and K1 + 1, so the term-frequency factor is the only one left to
  // multiply, as in score().
  Explanation root("TermQuery, product of...", weight_ * tf_factor);
  root.add_const("(K1+1)", kK1Plus1);
  if (idf_explain_) root.add_detail(*idf_explain_);
  root.add_detail(std::move(tf_explain));
  return root;
}

}  // namespace zelkor::quarlen::fieldnorm
