/*
 * Builds sorted-string tables in memory, opens them as dictionaries and collects their streams, so
 * that a test can compare plain vectors. Bytes from a table builder go to open_dict, and a
 * streamer made from the resulting dictionary goes to drain. A failure along the way is recorded
 * as a non-fatal test failure, so callers still have to check the dictionary pointer before using
 * it.
 */
#pragma once
// Helpers of the sorted-string table tests: tables built in memory, opened
// dictionaries, streams drained into lists.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quarlen/sstable/dictionary.h"
#include "quarlen/sstable/writer.h"
#include "support/hex.h"

namespace zelkor::quarlen::sstable::testing {

using zelkor::testing::bytes_from_hex;
using zelkor::testing::spaced_hex;

using Entry = std::pair<std::string, ByteRange>;

// A range table of `entries` (sorted, ranges contiguous).
inline std::vector<uint8_t> range_table(const std::vector<Entry>& entries) {
  BytesWriter out;
  Writer w = Writer::range_table(out);
  for (const auto& [k, r] : entries) EXPECT_TRUE(w.insert(k, r).has_value()) << k;
  EXPECT_TRUE(std::move(w).finish().has_value());
  return std::move(out).take();
}

inline std::vector<uint8_t> void_table(const std::vector<std::string>& keys) {
  auto bytes = build_void_table(keys);
  // The message after << is evaluated just when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(bytes.has_value()) << bytes.error().to_string();
  return bytes.value_or(std::vector<uint8_t>{});
}

inline std::shared_ptr<const Dictionary> open_dict(std::vector<uint8_t> bytes, ValueKind kind) {
  auto d = Dictionary::open(FileSlice(std::move(bytes)), kind);
  EXPECT_TRUE(d.has_value()) << d.error().to_string();
  return d.value_or(nullptr);
}

struct Streamed {
  std::vector<std::string> keys;
  std::vector<uint64_t> ords;
  std::vector<ByteRange> ranges;
};

inline Streamed drain(Streamer& s, bool ranges) {
  Streamed out;
  // The loop ends both at the last key and on an error, so the status has to be checked afterwards
  // to tell a complete list from a cut one.
  while (s.advance()) {
    out.keys.emplace_back(s.key());
    out.ords.push_back(s.term_ord());
    // `ranges` must be false for a table without range values; `ranges` in the result then stays
    // empty while keys and ordinals remain parallel.
    if (ranges) out.ranges.push_back(s.range_value());
  }
  EXPECT_TRUE(s.status().has_value()) << s.status().error().to_string();
  return out;
}

}  // namespace zelkor::quarlen::sstable::testing
