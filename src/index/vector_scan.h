#pragma once
// What a vector scan needs beside the index it scans: the order it hands
// hits out in, and the bounds on how far a scanned similarity may lie from
// the exact cosine and from model::cosine of the same two vectors.

#include <cstddef>

#include "index_api/index.h"

namespace zelkor::index {

// Similarity descending, NaN below every number, KOID ascending among equal
// (or NaN) similarities: the order of `VectorIndex::search`.
bool vector_hit_before(const VectorHit& a, const VectorHit& b);

// A bound on |s - model::cosine(q, v)| for vectors q and v of `dim`
// components whose norms (as computed in single precision) pass
// annforge::distance::norm_in_bound_range, s being 1 - annforge's cosine
// distance of q and v (sums in lanes, the cosine clamped to [-1, 1]). The
// proof is beside the definition. Rounded up to a float.
float cosine_error_bound(size_t dim);
// The same bound on |s - c| for the exact cosine c of q and v.
double similarity_error_bound(size_t dim);

}  // namespace zelkor::index
