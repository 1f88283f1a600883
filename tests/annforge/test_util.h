#pragma once
// Helpers shared by the graph library's tests.

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace zelkor::annforge::test {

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

}  // namespace zelkor::annforge::test
