#pragma once
// What a vector scan needs beside the index it scans: handing out owned
// hits best first without sorting them all, and the bound on how far a
// scanned similarity may lie from model::cosine of the same two vectors.

#include <cstddef>
#include <optional>
#include <vector>

#include "index/index.h"

namespace zelkor::index {

// Similarity descending, NaN below every number, KOID ascending among equal
// (or NaN) similarities: the order of `VectorIndex::search`.
bool vector_hit_before(const VectorHit& a, const VectorHit& b);

// Owns its hits and hands them out in `vector_hit_before` order: each time
// the ordered prefix runs out it selects and sorts the next batch (16, then
// twice as many each time), so taking the best k costs one pass over the
// hits plus a sort of about k.
class RankedVectorScan final : public VectorScan {
 public:
  RankedVectorScan(std::vector<VectorHit> hits, float error_bound);
  std::optional<VectorHit> next() override;
  float error_bound() const override { return error_bound_; }
  // Hits not yet handed out.
  size_t remaining() const { return hits_.size() - next_; }

 private:
  std::vector<VectorHit> hits_;
  size_t next_ = 0;   // the next hit to hand out
  size_t ready_ = 0;  // hits_[next_, ready_) are in order and best among the rest
  size_t batch_ = 16;
  float error_bound_;
};

// Stored vectors' Euclidean norms (as the graph keeps them, in single
// precision) whose similarities the bound below covers: 0, or within
// [2^-50, 2^50]. Outside it the sums may underflow or overflow and nothing
// is bounded.
bool norm_in_bound_range(float norm);

// A bound on |s - model::cosine(q, v)| for vectors q and v of `dim`
// components whose norms (as computed in single precision) pass
// norm_in_bound_range, s being 1 - annforge's cosine distance of q and v
// (sums in lanes, the cosine clamped to [-1, 1]). The proof is beside the
// definition. Rounded up to a float.
float cosine_error_bound(size_t dim);

}  // namespace zelkor::index
