#pragma once
// Helpers shared by the graph library's tests.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "annforge/hnsw.h"

namespace zelkor::annforge::test {

// The graph's default parameters, sized for `capacity` nodes.
inline HnswParams system_params(uint64_t capacity = 16) {
  HnswParams p;
  p.capacity = capacity;
  return p;
}

inline std::vector<std::vector<float>> random_vectors(size_t n, size_t dim, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out)
    for (auto& x : v) x = g(rng);
  return out;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Iterations of randomized tests: a bounded default, more when
// ZELKOR_FUZZ_ITERS is set.
inline size_t fuzz_iters(size_t dflt) {
  const char* env = std::getenv("ZELKOR_FUZZ_ITERS");
  if (env && *env) return static_cast<size_t>(std::strtoull(env, nullptr, 10));
  return dflt;
}

// recall@k where any vector at or within the k-th exact distance counts:
// among copies, which of them are returned is free.
inline double tied_recall(const Hnsw& g, const std::vector<std::vector<float>>& queries, size_t k, size_t ef) {
  SearchContext ctx(g.size(), ef);
  size_t found = 0;
  for (const auto& qv : queries) {
    const Query q = Query::of(qv);
    std::vector<float> exact;
    for (uint64_t i = 0; i < g.size(); ++i) exact.push_back(g.distance_to(q, i));
    std::nth_element(exact.begin(), exact.begin() + static_cast<ptrdiff_t>(k - 1), exact.end());
    const float kth = exact[k - 1];
    auto got = g.search(q, ef, ctx);
    for (size_t i = 0; i < std::min(k, got.size()); ++i) found += got[i].distance <= kth ? 1 : 0;
  }
  return double(found) / double(queries.size() * k);
}

}  // namespace zelkor::annforge::test
