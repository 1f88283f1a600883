#pragma once
// One-byte codes of a graph's vectors, for a first pass that bounds every
// cosine cheaply: a quarter of the bytes of the vectors, and an integer dot
// product that every kernel computes exactly alike.
//
// A vector v of norm |v| > 0 is coded as c = round(v / s), s = max|v_i| / 127,
// so that v = s·c + r with |r_i| ≤ s/2. A query q is coded the same way
// (q = t·d + e). Then, with I = Σ d_i·c_i computed exactly in integers,
//   q·v = s·t·I + s·(e·c) + q·r,  |s·(e·c)| ≤ s·|e|·|c|,  |q·r| ≤ |q|·|r|
// (Cauchy-Schwarz), so the cosine q·v / (|q|·|v|) lies within
//   (|e| / |q|)·(s·|c| / |v|) + |r| / |v|
// of (t / |q|)·(s / |v|)·I. The per-node factors s/|v|, s·|c|/|v| and
// |r|/|v| are computed in double precision when the node is coded, the
// last two rounded up.
//
// Not thread-safe; the owner serialises appends against reads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "annforge/growable_block.h"

namespace zelkor::annforge {

class Int8Codes {
 public:
  // What a node's code can tell.
  enum class Kind : uint8_t {
    kBounded = 0,  // the factors bound its cosine
    kZero = 1,     // a zero vector: its cosine with anything is 0
    kUnbounded = 2,  // not finite, or too large or small to code; score it exactly
  };
  struct Factors {
    float scale;     // s / |v|
    float code;      // s·|c| / |v|, rounded up
    float residual;  // |r| / |v|, rounded up
    Kind kind;
  };
  // A coded query.
  struct Query {
    std::vector<int8_t> code;  // padded to the stride with zeros
    double scale = 0;          // t / |q|
    double residual = 0;       // |e| / |q|, rounded up
    bool bounded = false;      // false for a zero, non-finite or uncodable query
  };

  explicit Int8Codes(size_t dim = 0);

  // Codes `v` (of `dim` components) as node size().
  void append(std::span<const float> v);
  // Codes `count` more nodes, node size() + i from vector(i), split across
  // up to `threads` threads (`vector` is called from each): the same codes
  // and factors as that many appends.
  void append_many(size_t count, const std::function<std::span<const float>(size_t)>& vector, unsigned threads);
  void clear();
  size_t size() const { return factors_.size(); }
  size_t dim() const { return dim_; }

  Query code_query(std::span<const float> q) const;
  const Factors& factors(size_t node) const { return factors_[node]; }
  // I = Σ d_i·c_i for the query and node `node`, exact.
  int32_t dot(const Query& q, size_t node) const;
  // Σ q_i·c_i for an uncoded query q of `dim` components and node `node`'s
  // codes, in single precision in some order: within
  // n·u / (1 - n·u)·Σ|q_i·c_i| + n·2^-149 of the exact sum (u = 2^-24, any
  // order of n rounded products and sums; each underflow loses less than
  // 2^-149). Coding only the node halves the width of a bound from it.
  float dot(std::span<const float> q, size_t node) const;
  // Prefetch hint for node `node`'s code.
  const int8_t* code_of(size_t node) const { return reinterpret_cast<const int8_t*>(codes_.data()) + node * stride_; }

 private:
  // Codes `v` into `code` (stride_ bytes, zeroed) and returns its factors.
  Factors code_node(std::span<const float> v, int8_t* code) const;
  // Room for `nodes` codes (zeros past the coded ones); where they start.
  int8_t* grow(size_t nodes);

  size_t dim_;
  size_t stride_;  // dim rounded up to 32
  GrowableBlock codes_;  // size() codes of stride_ bytes, zeros after them
  std::vector<Factors> factors_;
};

}  // namespace zelkor::annforge
