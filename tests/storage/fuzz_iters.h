#pragma once
// Iteration count for randomized tests: `fallback` by default, the value of
// ZELKOR_FUZZ_ITERS when set (for long runs by hand).

#include <cstdint>
#include <cstdlib>
#include <string>

namespace zelkor::testing {

inline uint64_t fuzz_iters(uint64_t fallback) {
  const char* v = std::getenv("ZELKOR_FUZZ_ITERS");
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

// Seed for randomized tests: `fallback` by default, the value of
// ZELKOR_FUZZ_SEED when set, so that runs by hand can cover fresh inputs.
inline uint64_t fuzz_seed(uint64_t fallback) {
  const char* v = std::getenv("ZELKOR_FUZZ_SEED");
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

}  // namespace zelkor::testing
