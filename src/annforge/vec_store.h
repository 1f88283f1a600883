#pragma once
// Every node's vector in one contiguous array, node i at i·dim, with the
// Euclidean norm of each vector kept beside it so that a distance costs one
// dot product.

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "annforge/distance.h"

namespace zelkor::annforge {

class VecStore {
 public:
  VecStore() = default;
  // Reserves room for `count` vectors of `dim` components (at least one).
  VecStore(uint64_t dim, uint64_t count) : dim_(dim) {
    data_.reserve(count * std::max<uint64_t>(dim, 1));
    norms_.reserve(count);
  }

  uint64_t dim() const { return dim_; }
  void set_dim(uint64_t dim) { dim_ = dim; }
  // Number of vectors: the array length over dim, 0 while dim is 0.
  uint64_t size() const { return dim_ == 0 ? 0 : data_.size() / dim_; }

  void reserve(uint64_t count) {
    data_.reserve(count * std::max<uint64_t>(dim_, 1));
    norms_.reserve(count);
  }
  // Appends one vector of dim components.
  void push(std::span<const float> v) {
    data_.insert(data_.end(), v.begin(), v.end());
    norms_.push_back(std::sqrt(distance::sum_squares(v.data(), v.size())));
  }
  // Takes a whole array of vectors (a load); computes the norms.
  void assign(std::vector<float> data) {
    data_ = std::move(data);
    uint64_t n = size();
    norms_.resize(n);
    for (uint64_t i = 0; i < n; ++i) norms_[i] = std::sqrt(distance::sum_squares(data_.data() + i * dim_, dim_));
  }

  const float* row(uint64_t i) const { return data_.data() + i * dim_; }
  std::span<const float> vector(uint64_t i) const { return {row(i), static_cast<size_t>(dim_)}; }
  float norm(uint64_t i) const { return norms_[i]; }
  std::span<const float> data() const { return data_; }
  const float* norms() const { return norms_.data(); }
  size_t memory_bytes() const { return data_.capacity() * sizeof(float) + norms_.capacity() * sizeof(float); }

 private:
  uint64_t dim_ = 0;
  std::vector<float> data_;
  std::vector<float> norms_;
};

}  // namespace zelkor::annforge
