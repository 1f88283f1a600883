#include "annforge/distance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace zelkor::annforge::distance {
namespace {

struct Case {
  const char* name;
  std::vector<float> q, v;
  float expected;
};

TEST(CosineDistance, Table) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<Case> cases = {
      {"identical", {1, 2, 3}, {1, 2, 3}, 0.0f},
      {"scaled", {1, 2, 3}, {2, 4, 6}, 0.0f},
      {"opposite", {1, 0}, {-1, 0}, 2.0f},
      {"orthogonal", {1, 0}, {0, 1}, 1.0f},
      {"zero query", {0, 0}, {1, 1}, 1.0f},
      {"zero stored", {1, 1}, {0, 0}, 1.0f},
      {"zero both", {0, 0}, {0, 0}, 1.0f},
      // The dot product stops at the shorter length; the query's norm still
      // covers all of it: dot 1, |q| = sqrt(2), |v| = 1.
      {"longer query", {1, 1}, {1}, 1.0f - 1.0f / std::sqrt(2.0f)},
      {"nan", {nan, 1}, {1, 1}, nan},
  };
  for (const Case& c : cases) {
    float d = Cosine::distance(c.q, c.v);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(d)) << c.name;
    } else {
      EXPECT_NEAR(d, c.expected, 1e-6) << c.name;
      EXPECT_GE(d, 0.0f) << c.name;
      EXPECT_LE(d, 2.0f) << c.name;
    }
  }
}

// Every length exercises a different mix of the wide, narrow and scalar
// loops of the kernels.
TEST(Dot, MatchesAPlainSumForEveryLengthUpTo100) {
  std::vector<float> a(100), b(100);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<float>(i % 7) - 3.0f;
    b[i] = 0.5f * static_cast<float>(i % 5) + 0.25f;
  }
  for (size_t n = 0; n <= a.size(); ++n) {
    double want = 0;
    for (size_t i = 0; i < n; ++i) want += double(a[i]) * double(b[i]);
    EXPECT_NEAR(dot(a.data(), b.data(), n), want, 1e-3) << n;
  }
}

}  // namespace
}  // namespace zelkor::annforge::distance
