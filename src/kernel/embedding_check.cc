#include "kernel/embedding_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "kernel/kernel.h"
#include "model/scoring.h"

namespace zelkor::kernel {
namespace {

using model::KError;

template <class Error>
model::Result<void> check_vector(std::span<const float> v, std::optional<uint64_t> dim, std::string_view what,
                                 Error error) {
  if (v.empty()) return std::unexpected(error(fmt::format("{} is empty", what)));
  for (size_t i = 0; i < v.size(); ++i) {
    if (!std::isfinite(v[i])) {
      return std::unexpected(error(fmt::format("{}[{}] is {}: only finite values can be ranked", what, i, v[i])));
    }
  }
  if (dim && v.size() != *dim) {
    return std::unexpected(
        error(fmt::format("{} has {} dimensions but the vector index holds {}", what, v.size(), *dim)));
  }
  // The cosine divides by the norms: an infinite one turns every score
  // into 0 or NaN. A square or product below the least normal float,
  // 2^-126, keeps only the bits above 2^-149 and is off by up to 2^-150,
  // so over its n items that are not 0 a squared norm is off by up to
  // n * 2^-150, and a dot product with a vector of m such items by up to
  // min(n, m) * 2^-150 (a product with a 0 is exact). Held to a squared
  // norm of at least n * 2^-126, the norm's error stays within 2^-24 of it
  // and the dot's within 2^-24 of the product of the norms (at least
  // sqrt(n * m) * 2^-126): the cosine is as near the exact one as one
  // rounding leaves it. Below that (one that rounds to 0 makes a vector
  // that points somewhere score 0 against everything) the cosine strays,
  // above 1 as easily as below, the further the more items. The zero
  // vector (n = 0) keeps its meaning, a score of 0.
  const float norm = model::squared_norm(v);
  if (std::isinf(norm)) {
    return std::unexpected(
        error(fmt::format("{} is too large for a single-precision cosine: its squared norm overflows", what)));
  }
  const auto nonzero = std::ranges::count_if(v, [](float x) { return x != 0.0f; });
  if (static_cast<double>(norm) < static_cast<double>(nonzero) * 0x1p-126) {
    return std::unexpected(
        error(fmt::format("{} is too small for a single-precision cosine: its squared norm underflows", what)));
  }
  return {};
}

}  // namespace

model::Result<void> check_embedding(std::span<const float> embedding, std::optional<uint64_t> dim) {
  return check_vector(embedding, dim, "embedding", KError::invalid_object);
}

model::Result<void> check_query_vector(std::span<const float> vector, std::optional<uint64_t> dim) {
  return check_vector(vector, dim, "query vector", KError::invalid_query);
}

std::optional<uint64_t> vector_index_dim(const Kernel& kernel) {
  auto maintainer = kernel.index_maintainer();
  if (!maintainer) return std::nullopt;
  auto dim = maintainer->vector_dim();
  if (!dim || *dim == 0) return std::nullopt;
  return dim;
}

model::Result<std::optional<uint64_t>> check_remembered_embedding(const Kernel& kernel, const Pipeline& state,
                                                                  const std::optional<model::SemanticBlock>& semantic,
                                                                  const model::KnowledgeObject* previous) {
  if (!semantic || !semantic->embedding) return std::nullopt;
  const std::vector<float>& embedding = *semantic->embedding;
  if (previous && previous->semantic && previous->semantic->embedding == embedding) return std::nullopt;
  // Without an attached vector index the kernel ranks from the stored
  // objects, in an order that copes with any vector.
  auto maintainer = kernel.index_maintainer();
  if (!maintainer) return std::nullopt;
  std::optional<uint64_t> dim = maintainer->vector_dim();
  if (dim == 0u) dim.reset();
  if (!dim && state.embedding_dim != 0) dim = state.embedding_dim;
  ZK_CHECK(check_embedding(embedding, dim));
  if (!dim) return embedding.size();
  return std::nullopt;
}

}  // namespace zelkor::kernel
