#pragma once
// What a vector scan needs beside the index it scans: the order it hands
// hits out in, and the bound on how far the similarity it hands out,
// model::cosine, may lie from the exact cosine.

#include <cstddef>

#include "index_api/index.h"

namespace zelkor::index {

// Similarity descending, NaN below every number, KOID ascending among equal
// (or NaN) similarities: the order of `VectorIndex::search`.
bool vector_hit_before(const VectorHit& a, const VectorHit& b);

// A bound on |model::cosine(q, v) - c| for the exact cosine c of vectors q
// and v of `dim` components whose norms (as computed in single precision)
// pass annforge::distance::norm_in_bound_range. The proof is beside the
// definition.
double similarity_error_bound(size_t dim);

}  // namespace zelkor::index
