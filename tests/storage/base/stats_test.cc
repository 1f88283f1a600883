/*
 * Exercises the counters, latency buckets and elapsed-time helpers that storage code reports
 * through. Single-threaded cases pin exact bucket edges and the order of reported values. A
 * threaded case shares one WriteStats and reads its totals only after the joins.
 */
#include "storage/base/stats.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelkor::storage {
namespace {

// Upper edges are inclusive and double from 16: bucket 1 takes 17 to 32, bucket 10 ends at 16384,
// and bucket 11 takes everything above.
TEST(LatencyHistogram, BucketBoundaries) {
  struct Case {
    uint64_t us;
    size_t bucket;
  } cases[] = {
      {0, 0},     {16, 0},    {17, 1},     {32, 1},     {33, 2},     {64, 2},
      {65, 3},    {128, 3},   {129, 4},    {256, 4},    {257, 5},    {512, 5},
      {513, 6},   {1024, 6},  {1025, 7},   {2048, 7},   {2049, 8},   {4096, 8},
      {4097, 9},  {8192, 9},  {8193, 10},  {16384, 10}, {16385, 11}, {UINT64_MAX, 11},
  };
  for (auto& c : cases) EXPECT_EQ(latency_bucket(c.us), c.bucket) << c.us;

  LatencyHistogram h{};
  record_latency_us(h, 20);
  record_latency_us(h, 30);
  record_latency_us(h, 100000);
  EXPECT_EQ(load(h[1]), 2u);
  EXPECT_EQ(load(h[11]), 1u);
  uint64_t total = 0;
  for (auto& b : h) total += load(b);
  EXPECT_EQ(total, 3u);
}

TEST(Stats, ValuesFollowReportingOrder) {
  Stats s;
  Counter Stats::*order[] = {
      &Stats::key_lookups,     &Stats::memtable_ns,       &Stats::memtable_hits,
      &Stats::segments_visited, &Stats::key_range_skips,  &Stats::bloom_negatives,
      &Stats::segment_probes,  &Stats::locate_ns,         &Stats::cache_lookup_ns,
      &Stats::cache_hits,      &Stats::cache_misses,      &Stats::block_read_ns,
      &Stats::decode_ns,       &Stats::blocks_read,       &Stats::bytes_read,
      &Stats::entries_decoded, &Stats::read_lock_wait_ns, &Stats::bloom_ns,
      &Stats::read_total_ns,   &Stats::batched_pending_keys, &Stats::restart_index_builds,
  };
  static_assert(std::size(order) == Stats::kCount);
  // Each counter gets a distinct value, so two swapped entries in values() fail at both positions.
  for (size_t i = 0; i < Stats::kCount; ++i) add(s.*order[i], 100 + i);
  auto v = s.values();
  for (size_t i = 0; i < Stats::kCount; ++i) EXPECT_EQ(v[i], 100 + i) << "counter " << i + 1;
}

TEST(Stats, ConcurrentAdditionsAndMaximumAreExact) {
  WriteStats w;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&w, t] {
      for (uint64_t i = 0; i < 5000; ++i) {
        add(w.group_ops, 1);
        // The four threads offer interleaved, distinct values from 0 to 19999; the largest, 4999 *
        // 4 + 3, comes from thread 3.
        raise_max(w.largest_group, i * 4 + static_cast<uint64_t>(t));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(load(w.group_ops), 20000u);
  EXPECT_EQ(load(w.largest_group), 4999u * 4 + 3);
  raise_max(w.largest_group, 5);  // a smaller value never lowers it
  EXPECT_EQ(load(w.largest_group), 4999u * 4 + 3);
}

TEST(Stats, ElapsedIsMonotonicAndNeverNegative) {
  // A start in the future must give 0; an unsigned difference would otherwise wrap to a huge
  // duration.
  auto future = MonoClock::now() + std::chrono::hours(1);
  EXPECT_EQ(elapsed_ns(future), 0u);
  auto start = MonoClock::now() - std::chrono::milliseconds(5);
  // Only lower bounds hold here, since more time passes before each call.
  EXPECT_GE(elapsed_us(start), 5000u);
  EXPECT_GE(elapsed_ms(start), 5u);
}

}  // namespace
}  // namespace zelkor::storage
