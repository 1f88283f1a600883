#pragma once
// The checks a vector passes before it is stored as an embedding or used as
// a query vector. The vector index ranks by cosine over one dimension, fixed
// by the first vector it holds: an empty vector, one holding NaN or an
// infinity (which break every ranking) or one of another length would be
// stored but never found, or searched for and never match. So would one
// whose single-precision squared norm overflows, or underflows (lies below
// n times the least normal float, n * 2^-126, n being the number of its
// values that are not 0): the cosine cannot score it, or not near the
// exact cosine.

#include <cstdint>
#include <optional>
#include <span>

#include "model/error.h"
#include "model/object.h"

namespace zelkor::kernel {

class Kernel;
struct Pipeline;

// INVALID_OBJECT when `embedding` is empty, holds a value that is not
// finite, has another length than `dim` (none: no dimension fixed yet), or
// has a squared norm (in single precision) that is infinite, or below
// n * 2^-126 where n values are not 0.
model::Result<void> check_embedding(std::span<const float> embedding, std::optional<uint64_t> dim);
// The same checks for a query vector, failing with INVALID_QUERY.
model::Result<void> check_query_vector(std::span<const float> vector, std::optional<uint64_t> dim);

// The dimension searches by vector are held to: the attached vector index's,
// none without an attached index or while it holds no vector.
std::optional<uint64_t> vector_index_dim(const Kernel& kernel);

// Checks the embedding of a version about to be remembered, when a vector
// index is attached to take it: check_embedding against the index's
// dimension, or, while the index has none, against the first
// embedding committed since (the index fixes its dimension only when the
// maintainer applies that commit, so two quick writes of different lengths
// would otherwise both pass). An embedding equal to the previous version's
// passes unchecked: it was judged when first written. Returns the dimension
// to record in `state` once the version is committed, if any.
// REQUIRES: the pipeline lock held (`state` is its state).
model::Result<std::optional<uint64_t>> check_remembered_embedding(const Kernel& kernel, const Pipeline& state,
                                                                  const std::optional<model::SemanticBlock>& semantic,
                                                                  const model::KnowledgeObject* previous);

}  // namespace zelkor::kernel
