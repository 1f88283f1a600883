#pragma once
// Compares what two vector indexes hold, for tests of ways of building one
// that must end alike except for the graph's links.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "index/hnsw_vector_index.h"

namespace zelkor::index {

// What two indexes show of their entries, tombstones and counters: the
// health record, the flags and sizes, each object's similarity to a few
// queries (none when it has no live entry) under every model filter, and
// the hits of searches that fetch everything (on indexes this small the
// graph's search is exhaustive, so any two graphs of the entries agree).
inline void expect_same_state(const HnswVectorIndex& got, const HnswVectorIndex& want,
                              const std::vector<model::KOID>& koids,
                              const std::vector<std::vector<float>>& queries) {
  const VectorHealth g = *got.health(), w = *want.health();
  ASSERT_EQ(g.live_entries, w.live_entries);
  ASSERT_EQ(g.physical, w.physical);
  ASSERT_EQ(g.tombstones, w.tombstones);
  ASSERT_EQ(g.dead_ratio, w.dead_ratio);
  ASSERT_EQ(g.dim, w.dim);
  ASSERT_EQ(g.wrong_dimension, w.wrong_dimension);
  ASSERT_EQ(got.pending(), want.pending());
  ASSERT_EQ(got.graph_size(), want.graph_size());
  for (std::optional<std::string_view> filter :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"a"}, std::optional<std::string_view>{"b:c"},
        std::optional<std::string_view>{"m1"}, std::optional<std::string_view>{"m2"}}) {
    for (const auto& q : queries) {
      ASSERT_EQ(got.similarities(q, koids, filter), want.similarities(q, koids, filter));
      ASSERT_EQ(got.search(q, SIZE_MAX, filter), want.search(q, SIZE_MAX, filter));
    }
  }
}

}  // namespace zelkor::index
