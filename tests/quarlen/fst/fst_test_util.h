#pragma once
// Building, opening and draining FSTs in tests.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "quarlen/fst/builder.h"
#include "quarlen/fst/fst.h"
#include "quarlen/fst/stream.h"
#include "support/hex.h"

namespace zelkor::quarlen::fst::testing {

// Node bytes are written as hex ("05 00 11 85").
using zelkor::testing::from_hex;

using KeyOutputs = std::vector<std::pair<std::string, Output>>;

inline std::vector<uint8_t> build(const KeyOutputs& keys) {
  auto bytes = build_in_memory(keys);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().to_string();
  return bytes.value_or(std::vector<uint8_t>{});
}

inline Fst open(std::vector<uint8_t> bytes) {
  auto fst = Fst::open(SharedBytes(std::move(bytes)));
  EXPECT_TRUE(fst.has_value()) << fst.error().to_string();
  return std::move(fst).value();
}

inline Fst build_and_open(const KeyOutputs& keys) { return open(build(keys)); }

// Drains a streamer, stopping at `cap` items; the error, if any, ends it.
struct Drained {
  KeyOutputs items;
  std::optional<RawError> error;
};
inline Drained drain(Streamer& s, size_t cap = SIZE_MAX) {
  Drained d;
  while (d.items.size() < cap) {
    auto item = s.next();
    if (!item) {
      d.error = item.error();
      break;
    }
    if (!*item) break;
    d.items.emplace_back(std::string((*item)->key), (*item)->output);
  }
  return d;
}

// An FST from raw node bytes and a footer: how damaged inputs are made.
inline std::vector<uint8_t> craft(std::string_view nodes, uint64_t num_keys, uint64_t root, uint64_t version = 2) {
  std::string s;
  common::put_u64_le(s, version);
  common::put_u64_le(s, 0);
  s += nodes;
  common::put_u64_le(s, num_keys);
  common::put_u64_le(s, root);
  return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace zelkor::quarlen::fst::testing
