#pragma once
// BM25 for one term (or one group of terms of one field): the factor
// idf · (K1 + 1) and the 256 length-normalisation denominators
// K1 · (1 - B + B · dl / avgdl), one per fieldnorm id, shared by every copy
// of the weight. Every operation is in 32-bit floats, in a fixed order, so a
// score and its explanation agree to the bit.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quarlen/common/doc_set.h"
#include "quarlen/common/error.h"
#include "quarlen/common/explanation.h"
#include "quarlen/schema/index_meta.h"
#include "quarlen/schema/schema.h"
#include "quarlen/schema/term.h"
#include "quarlen/termdict/term_info.h"

namespace zelkor::quarlen::fieldnorm {

inline constexpr Score K1 = 1.2f;
inline constexpr Score B = 0.75f;

// ln(((N - n) + 0.5) / (n + 0.5) + 1). Statistics with n above N can only
// come from damaged files and are refused as DataCorruption "{N} >= {n}".
Result<Score> idf(uint64_t doc_freq, uint64_t doc_count);

// A term's dictionary entry in one segment; none when the segment lacks it.
struct SegmentTermInfo {
  SegmentId segment;
  std::optional<TermInfo> info;
};

// The statistics a weight is built from, over every segment of a searcher
// (deleted documents included).
class Bm25StatisticsProvider {
 public:
  virtual ~Bm25StatisticsProvider() = default;
  virtual Result<uint64_t> total_num_tokens(Field field) const = 0;
  virtual Result<uint64_t> total_num_docs() const = 0;
  virtual Result<uint64_t> doc_freq(const Term& term) const = 0;
  // The term's entry in each segment the statistics are drawn from, looked
  // up once so that a term weight's scorers need not look again; their
  // document frequencies sum to doc_freq. A provider that reads no segments
  // of its own answers nothing (the default).
  virtual Result<std::optional<std::vector<SegmentTermInfo>>> term_infos(const Term&) const { return std::nullopt; }
};

class Bm25Weight {
 public:
  // From the provider: the field's average length, and for one term its
  // explained idf, for several their summed idf. The provider's first error
  // is returned. REQUIRES: terms not empty, all of one field.
  static Result<Bm25Weight> for_terms(const Bm25StatisticsProvider& provider, std::span<const Term> terms);
  // As for_terms of one term of `field` whose document frequency is known,
  // but a term no document holds (doc_freq 0) scores and explains no
  // document, and its idf is left unexplained.
  static Result<Bm25Weight> for_term_doc_freq(const Bm25StatisticsProvider& provider, Field field,
                                              uint64_t doc_freq);
  // With the idf explanation and its two children.
  static Result<Bm25Weight> for_one_term(uint64_t doc_freq, uint64_t doc_count, Score average_fieldnorm);
  static Result<Bm25Weight> for_one_term_without_explain(uint64_t doc_freq, uint64_t doc_count,
                                                         Score average_fieldnorm);
  // weight = the explanation's value × (K1 + 1).
  static Bm25Weight create(Explanation idf_explain, Score average_fieldnorm);
  // Summed idf of several terms of one field, explained as "idf" alone.
  // REQUIRES: doc_freqs not empty.
  static Result<Bm25Weight> for_doc_freqs(std::span<const uint64_t> doc_freqs, uint64_t doc_count,
                                          Score average_fieldnorm);

  // A copy whose factor is multiplied by `boost`; the cache is shared.
  Bm25Weight boost_by(Score boost) const;

  Score score(uint8_t fieldnorm_id, uint32_t term_freq) const {
    const Score tf = static_cast<Score>(term_freq);
    return tf / (tf + (*cache_)[fieldnorm_id]) * weight_;
  }
  // No document scores above this, whatever its length and frequency: the
  // limit of score() as the frequency grows.
  Score max_score() const { return weight_; }

  Explanation explain(uint8_t fieldnorm_id, uint32_t term_freq) const;

  Score weight() const { return weight_; }
  Score average_fieldnorm() const { return average_fieldnorm_; }
  const std::optional<Explanation>& idf_explain() const { return idf_explain_; }
  const std::array<Score, 256>& cache() const { return *cache_; }

 private:
  Bm25Weight(std::optional<Explanation> idf_explain, Score weight, std::shared_ptr<const std::array<Score, 256>> cache,
             Score average)
      : idf_explain_(std::move(idf_explain)), weight_(weight), cache_(std::move(cache)), average_fieldnorm_(average) {}

  std::optional<Explanation> idf_explain_;
  Score weight_;
  std::shared_ptr<const std::array<Score, 256>> cache_;
  Score average_fieldnorm_;
};

}  // namespace zelkor::quarlen::fieldnorm
