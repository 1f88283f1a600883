#pragma once
// Centroid buckets of a graph's vectors, for a first pass of a scan that
// bounds every node's cosine from three numbers kept per node instead of
// the node's vector or code: the id of the bucket whose centroid lies
// nearest to the node's direction, the cosine of the node with that
// centroid (`along`) and the length of the rest of its unit vector
// (`across`). With x and y the same two numbers of the query against each
// centroid, cos(q, v) ≤ along·x + across·y (the proof is beside the
// definition). On clustered vectors this excludes almost every node of the
// other clusters at the cost of one multiply-add per node.
//
// Not thread-safe; the owner serialises appends against reads.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace zelkor::index {

class VectorBuckets {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Node {
    uint32_t bucket;  // kNone: no bound (zero, not finite, or a norm outside the bound range)
    float along;
    float across;
  };
  // A query measured against every centroid.
  struct Query {
    std::vector<double> x;  // per bucket: the query's cosine with its centroid
    std::vector<double> y;  // per bucket: sqrt(1 - x²), the rest
    bool usable = false;    // false for a zero, non-finite or out-of-range query
  };

  VectorBuckets() = default;
  // Centroids of `sample` (rows of `dim` floats) by a few rounds of Lloyd's
  // algorithm, `count` of them at most (fewer when the sample has fewer
  // rows that can be bounded). Deterministic. No nodes assigned yet.
  static VectorBuckets train(size_t dim, std::span<const float> sample, size_t count);

  bool empty() const { return buckets_ == 0; }
  size_t buckets() const { return buckets_; }
  size_t dim() const { return dim_; }
  // Nodes assigned so far.
  size_t size() const { return nodes_.size(); }

  // Assigns node size() the bucket nearest to `v` (of dim() components).
  void append(std::span<const float> v);
  const Node& node(size_t id) const { return nodes_[id]; }
  // Centroid b, unit length in float.
  std::span<const float> centroid(size_t b) const { return {centroids_.data() + b * dim_, dim_}; }

  Query measure(std::span<const float> q) const;

  // The bound in single precision, as a scan's first pass asks it of many
  // nodes at once: along·x + across·y + plus, computed in float (in that
  // order, with x and y rounded to float), never below the bound in double
  // plus `extra` (see the proof beside in_float()).
  struct FloatQuery {
    std::vector<float> x, y;  // per bucket
    float plus = 0;
    // A node's bound; +inf for a node without a bucket.
    float bound(const Node& b) const {
      if (b.bucket == kNone) return std::numeric_limits<float>::infinity();
      return b.along * x[b.bucket] + b.across * y[b.bucket] + plus;
    }
  };
  // The nodes below `nodes` of the buckets `of` (at most 8) that `keep`
  // accepts, ascending; the first `most` of them.
  template <class Keep>
  std::vector<uint32_t> members(std::span<const uint32_t> of, size_t nodes, size_t most, Keep keep) const {
    std::vector<uint32_t> out;
    std::vector<uint32_t> some;
    for (size_t at = 0; at < nodes && out.size() < most; at += kMembersAtOnce) {
      some.clear();
      members_of(of, at, std::min(nodes, at + kMembersAtOnce), some);
      for (uint32_t id : some) {
        if (out.size() < most && keep(id)) out.push_back(id);
      }
    }
    return out;
  }

  // `q` (usable) in single precision, its bounds raised by `extra` (at
  // least 0).
  FloatQuery in_float(const Query& q, double extra) const;
  // What along·x + across·y may lie below the exact cosine, for this
  // dimension, from the rounding of every number involved.
  double slack() const { return slack_; }

 private:
  static constexpr size_t kMembersAtOnce = 4096;
  // Appends to `out` the nodes of [from, to) of the buckets `of`.
  void members_of(std::span<const uint32_t> of, size_t from, size_t to, std::vector<uint32_t>& out) const;

  size_t dim_ = 0;
  size_t buckets_ = 0;
  std::vector<float> centroids_;  // buckets_ rows of dim_, unit length in float
  std::vector<double> centroid_norms_;  // their norms as computed in double
  std::vector<Node> nodes_;
  double slack_ = 0;
};

}  // namespace zelkor::index
