#pragma once
// The kernel's similarity search: its query, its fusion modes and its
// results, and the optional embedding provider.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/auth.h"
#include "kernel/similarity_scope.h"
#include "model/error.h"
#include "model/koid.h"
#include "model/object.h"

namespace zelkor::kernel {

// How the vector half v and the text half t of one object make its score.
struct SimilarityFusion {
  enum class Mode : uint8_t { VectorOnly, TextOnly, Weighted, Rrf };
  Mode mode = Mode::VectorOnly;
  float wv = 0.0f;  // Weighted: wv·v + wt·t in single precision
  float wt = 0.0f;
  uint32_t k0 = 60;  // Rrf: one 1 / (rank + k0 + 1) per half

  static SimilarityFusion vector_only() { return {}; }
  static SimilarityFusion text_only() { return {.mode = Mode::TextOnly}; }
  static SimilarityFusion weighted(float wv, float wt) { return {.mode = Mode::Weighted, .wv = wv, .wt = wt}; }
  static SimilarityFusion rrf(uint32_t k0) { return {.mode = Mode::Rrf, .k0 = k0}; }
};

struct SimilarityQuery {
  KnowledgeContext context;  // as_of is the stamp the objects are read at
  std::optional<SimilarityScope> scope;
  std::optional<std::string> text;
  std::optional<std::vector<float>> vector;
  std::optional<std::string> embedding_model;  // passed to the vector index only
  uint64_t k = 0;
  SimilarityFusion fusion;
  // The caller reads only the parts of each answer's object that
  // model::decode_ko_shown keeps (the Python module's object dictionaries):
  // the search may leave the other parts empty rather than decode them.
  bool shown = false;
  // With `shown`, a caller that reads even less: of each answer's object
  // only its KOID, version, commit stamp, type name, lifecycle and the
  // values of these properties (a ranking's rows and the tests made on
  // them). The search may leave every other part empty, which spares the
  // decode of each object's text and metadata.
  std::optional<std::vector<std::string>> only_properties;
};

struct ScoredKO {
  model::KnowledgeObject ko;  // the version committed at or before the search stamp
  uint64_t index_lag = 0;     // journal sequences the maintainer trailed; 0 without one
  float score = 0.0f;
};

// One result of the type-scoped text search.
struct TextSearchHit {
  model::KOID koid;
  float score = 0.0f;
  std::string type_name;
  uint64_t version = 0;

  friend bool operator==(const TextSearchHit&, const TextSearchHit&) = default;
};

// Turns a text into a vector. The system ships none; the kernel holds none.
class EmbeddingProvider {
 public:
  virtual ~EmbeddingProvider() = default;
  virtual model::Result<std::vector<float>> embed(const std::string& text,
                                                  const std::optional<std::string>& model) const = 0;
};

// The order of scored rows everywhere: higher score first, a NaN score
// after every number, then KOID bytes ascending. A strict weak order even
// with NaNs, which callers can pass in vectors.
inline bool scored_before(float a, const model::KOID& ka, float b, const model::KOID& kb) {
  const bool na = std::isnan(a);
  const bool nb = std::isnan(b);
  if (na != nb) return nb;
  if (!na && a != b) return a > b;
  return ka < kb;
}

}  // namespace zelkor::kernel
