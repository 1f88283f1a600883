#pragma once
// Round counts of the slowest randomized tests, multiplied by
// $ZELKOR_ROUND_SCALE when it is set: CMake sets it for the sanitizer build,
// whose instrumented code runs each round several times slower. A scaled test
// keeps its seed and its cases and runs the first rounds of the same sequence;
// it never runs fewer than one.

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace zelkor::testing {

inline uint64_t scaled_rounds(uint64_t rounds) {
  const char* v = std::getenv("ZELKOR_ROUND_SCALE");
  if (v == nullptr || *v == '\0') return rounds;
  const double scale = std::strtod(v, nullptr);
  if (!(scale > 0)) return rounds;
  return std::max<uint64_t>(1, static_cast<uint64_t>(static_cast<double>(rounds) * scale));
}

}  // namespace zelkor::testing
