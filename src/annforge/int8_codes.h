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
// A query may also be coded in two bytes a component (a wide query:
// q = t·d + e, t = max|q_i| / 32767, |e_i| ≤ t/2): its error |e| / |q| is
// 1/258 of a one-byte code's, so bounds from it are nearly those from the
// uncoded query, while d·c stays an exact integer computed at the speed of
// reading the codes.
//
// A bounded node's residual is coded again the same way (its fine code):
// r = s2·c2 + r2, s2 = max|r_i| / 127, |r2_i| ≤ s2/2, so v = s·c + s2·c2 + r2,
// and against a wide query the cosine lies within
//   (|e| / |q|)·(s·|c| + s2·|c2|) / |v| + |r2| / |v|
// of (t / |q|)·(s·(d·c) + s2·(d·c2)) / |v|, about a hundredth of the
// first bound's width: nodes that the codes cannot tell from a target are
// so told apart without reading their vectors.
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
  // A node's fine code's factors; all 0 for a node that is not bounded.
  struct Fine {
    float scale;     // s2 / |v|
    float code;      // s2·|c2| / |v|, rounded up
    float residual;  // |r2| / |v|, rounded up past the rounding of r2 and of the norms
  };
  // A query coded in two bytes a component.
  struct WideQuery {
    std::vector<int16_t> code;  // padded to the stride with zeros
    double scale = 0;           // t / |q|
    double residual = 0;        // |e| / |q|
    bool bounded = false;       // as Query::bounded
    // The code split in bytes for the instructions that multiply an
    // unsigned byte by a signed one: code_i = 256·high_i + low_i, high_i in
    // [-128, 127], low_i in [0, 255]; padded to the stride rounded up to 64
    // with zeros. high_sum = Σ high_i.
    std::vector<int8_t> high;
    std::vector<uint8_t> low;
    int64_t high_sum = 0;
  };
  // An estimate of an exact cosine and how far the cosine may lie from it.
  struct Estimate {
    double value;
    double width;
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
  WideQuery code_wide_query(std::span<const float> q) const;
  const Factors& factors(size_t node) const { return factors_[node]; }
  const Fine& fine(size_t node) const { return fine_[node]; }
  // I = Σ d_i·c_i for the query and node `node`, exact.
  int32_t dot(const Query& q, size_t node) const;
  // Σ d_i·c_i for a wide query and node `node`, exact.
  int64_t dot(const WideQuery& q, size_t node) const;
  // dot(q, nodes[i]) into out[i], for nodes in ascending order (their codes
  // are read ahead).
  void dots(const WideQuery& q, std::span<const uint32_t> nodes, int64_t* out) const;
  // dot(q, first + i) into out[i] for i < count: a run of codes read in
  // order, several products at a time.
  void dots_run(const WideQuery& q, size_t first, size_t count, int64_t* out) const;
  // Bytes of one node's code.
  size_t stride() const { return stride_; }
  // For a bounded node and a bounded wide query, the exact cosine of the
  // query and the node's vector lies within `width` of `value`: it is
  // (s / |v|)·(t·(d·c) + e·c) / |q| + q·r / (|q|·|v|), the last two terms
  // within (|e| / |q|)·(s·|c| / |v|) and |r| / |v| (Cauchy-Schwarz), and the
  // scale factor s / |v|, rounded to float, is off by 2^-24 of a term below
  // (s·|c| / |v|)·(1 + |e| / |q|). `wide` is dot(wq, node); the roundings in
  // double of the product are left to the caller's slack.
  Estimate estimate(const WideQuery& wq, size_t node, int64_t wide) const {
    const Factors& f = factors_[node];
    return {wq.scale * static_cast<double>(f.scale) * static_cast<double>(wide),
            wq.residual * f.code + f.residual + f.code * 0x1p-22};
  }
  // Σ d_i·c2_i for a wide query and node `node`'s fine code, exact.
  int64_t fine_dot(const WideQuery& q, size_t node) const;
  // fine_dot(q, nodes[i]) into out[i] (the fine codes are read ahead).
  void fine_dots(const WideQuery& q, std::span<const uint32_t> nodes, int64_t* out) const;
  // As estimate, tighter, from both codes of the node (see above): the
  // scale factors rounded to float are off by 2^-24 of terms below
  // (s·|c| / |v|)·(1 + |e| / |q|) and (s2·|c2| / |v|)·(1 + |e| / |q|), or,
  // for a fine scale that underflows, by 2^-149 times less than 2^18.
  // `wide` is dot(wq, node).
  Estimate fine_estimate(const WideQuery& wq, size_t node, int64_t wide) const {
    return fine_estimate(wq, node, wide, fine_dot(wq, node));
  }
  // The same, `fine` being fine_dot(wq, node).
  Estimate fine_estimate(const WideQuery& wq, size_t node, int64_t wide, int64_t fine) const;
  // Prefetch hint for node `node`'s code.
  const int8_t* code_of(size_t node) const { return reinterpret_cast<const int8_t*>(codes_.data()) + node * stride_; }
  const int8_t* fine_code_of(size_t node) const {
    return reinterpret_cast<const int8_t*>(fine_codes_.data()) + node * stride_;
  }

 private:
  // Codes `v` into `code` and its residual into `fine_code` (stride_ bytes
  // each, zeroed), into `fine` that code's factors; returns its factors.
  Factors code_node(std::span<const float> v, int8_t* code, int8_t* fine_code, Fine& fine) const;
  // Room for `nodes` codes and fine codes (zeros past the coded ones).
  void grow(size_t nodes);
  int8_t* codes() { return reinterpret_cast<int8_t*>(codes_.data()); }
  int8_t* fine_codes() { return reinterpret_cast<int8_t*>(fine_codes_.data()); }

  size_t dim_;
  size_t stride_;  // dim rounded up to 32
  GrowableBlock codes_;  // size() codes of stride_ bytes, zeros after them
  std::vector<Factors> factors_;
  GrowableBlock fine_codes_;  // as codes_, the fine codes
  std::vector<Fine> fine_;
};

}  // namespace zelkor::annforge
