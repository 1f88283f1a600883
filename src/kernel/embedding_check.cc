#include "kernel/embedding_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "kernel/kernel.h"

// The squared norm must round as the cosine's does: never fused.
#pragma GCC optimize("fp-contract=off")

namespace zelkor::kernel {
namespace {

using model::KError;

// The squared norm as the single-precision cosine accumulates it: each
// square rounded, then added, in index order.
float squared_norm(std::span<const float> v) {
  float sum = 0.0f;
  for (const float x : v) {
    const float xx = x * x;
    sum += xx;
  }
  return sum;
}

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
  // into 0 or NaN. One below the least normal float has lost the bits its
  // squares and products dropped on the way down (one that rounds to 0
  // makes a vector that points somewhere score 0 against everything), and
  // its cosine strays from the exact one, above 1 as easily as below. The
  // zero vector itself keeps its meaning, a score of 0.
  const float norm = squared_norm(v);
  if (std::isinf(norm)) {
    return std::unexpected(
        error(fmt::format("{} is too large for a single-precision cosine: its squared norm overflows", what)));
  }
  if (norm < std::numeric_limits<float>::min() && std::ranges::any_of(v, [](float x) { return x != 0.0f; })) {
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
