#include "annforge/scratch.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "reference_scratch.h"
#include "test_util.h"

namespace zelkor::annforge {
namespace {

bool same_pair(const DistId& a, const DistId& b) {
  return a.id == b.id && std::bit_cast<uint32_t>(a.distance) == std::bit_cast<uint32_t>(b.distance);
}

// Bit patterns at the edges of the total order, and ordinary distances.
std::vector<float> edge_floats() {
  const float inf = std::numeric_limits<float>::infinity();
  return {0.0f,
          -0.0f,
          1.0f,
          -1.0f,
          2.0f,
          0.5f,
          inf,
          -inf,
          std::numeric_limits<float>::denorm_min(),
          -std::numeric_limits<float>::denorm_min(),
          std::numeric_limits<float>::max(),
          std::bit_cast<float>(0x7fc00000u),  // NaN
          std::bit_cast<float>(0xffc00000u),  // negative NaN
          std::bit_cast<float>(0x7f800001u),  // signalling NaN's bits
          std::bit_cast<float>(0xff800001u)};
}

// The keys' unsigned order is the DistId order, and a key gives back its
// pair to the bit.
TEST(Scratch, KeysOrderAsPairsAndDecodeToTheSameBits) {
  std::mt19937_64 rng(5);
  std::vector<DistId> pairs;
  for (float f : edge_floats())
    for (uint32_t id : {0u, 1u, 7u, 0xffffffffu}) pairs.push_back({id, f});
  for (int i = 0; i < 2000; ++i)
    pairs.push_back({static_cast<uint32_t>(rng() % 16), std::bit_cast<float>(static_cast<uint32_t>(rng()))});
  for (const DistId& a : pairs) {
    const uint64_t ka = Scratch::key_of(a.id, a.distance);
    ASSERT_TRUE(same_pair(Scratch::pair_of(ka), a)) << std::bit_cast<uint32_t>(a.distance);
    for (size_t j = 0; j < pairs.size(); j += 7) {
      const DistId& b = pairs[j];
      const uint64_t kb = Scratch::key_of(b.id, b.distance);
      ASSERT_EQ(ka < kb, a < b) << std::bit_cast<uint32_t>(a.distance) << " " << std::bit_cast<uint32_t>(b.distance);
    }
  }
}

// Random runs of pushes, pops and questions, as a layer search makes them
// and beyond (pairs farther than the results, more entries than ef, ef 0):
// every answer equals the first heaps' to the bit.
TEST(Scratch, AnswersAsTheHeapsItReplaces) {
  std::mt19937_64 rng(11);
  const std::vector<float> edges = edge_floats();
  const size_t runs = test::fuzz_iters(3000);
  Scratch fast;
  test::ReferenceScratch ref;
  for (size_t run = 0; run < runs; ++run) {
    // Small ef, and ef past 64 and 128 results.
    const size_t ef = rng() % 4 == 0 ? rng() % 3 : rng() % 2 == 0 ? rng() % 40 : 60 + rng() % 150;
    // Few distinct distances in most runs, so that ties are common.
    const size_t levels = 1 + rng() % (run % 2 == 0 ? 4 : 1000);
    auto draw = [&]() -> float {
      if (rng() % 16 == 0) return edges[rng() % edges.size()];
      return static_cast<float>(rng() % levels) / static_cast<float>(levels);
    };
    fast.reset(ef);
    ref.reset(ef);
    uint32_t next_id = static_cast<uint32_t>(rng() % 1000);
    const size_t steps = rng() % (4 * ef + 50);
    for (size_t step = 0; step < steps; ++step) {
      SCOPED_TRACE(::testing::Message() << "run " << run << " step " << step << " ef " << ef);
      const int op = static_cast<int>(rng() % 8);
      if (op <= 3) {
        const uint32_t id = next_id++;
        const float d = draw();
        ASSERT_EQ(fast.admits(d), ref.results_size() < ef || ref.results_empty() || d < ref.farthest().distance);
        if (op == 0) {
          fast.push_entry(id, d);
          ref.push_entry(id, d);
        } else if (op == 1 || fast.admits(d)) {
          fast.push_candidate(id, d);
          ref.push_candidate(id, d);
        }
      } else if (op <= 5) {
        ASSERT_EQ(fast.has_candidate(), ref.has_candidate());
        if (!ref.has_candidate()) continue;
        ASSERT_TRUE(same_pair(fast.next_candidate(), ref.next_candidate()));
        ASSERT_TRUE(same_pair(fast.pop_candidate(), ref.pop_candidate()));
      } else if (op == 6) {
        const float d = rng() % 2 == 0 || ref.results_empty() ? draw() : ref.farthest().distance;
        ASSERT_EQ(fast.results_at(d), ref.results_at(d));
      }
      ASSERT_EQ(fast.results_size(), ref.results_size());
      ASSERT_EQ(fast.results_empty(), ref.results_empty());
      if (!ref.results_empty()) {
        ASSERT_TRUE(same_pair(fast.farthest(), ref.farthest()));
      }
    }
    fast.finish();
    ref.finish();
    const auto a = fast.output();
    const auto b = ref.output();
    ASSERT_EQ(a.size(), b.size()) << "run " << run;
    for (size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(same_pair(a[i], b[i])) << "run " << run << " place " << i;
  }
}

}  // namespace
}  // namespace zelkor::annforge
