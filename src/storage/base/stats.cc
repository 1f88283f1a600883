/*
 * Turns clock readings and shared counters into reported figures, using relaxed atomics and no
 * lock: maxima, elapsed times, a snapshot of the read counters and latency buckets.
 */
#include "storage/base/stats.h"

#include <bit>

namespace zelkor::storage {

void raise_max(Counter& c, uint64_t v) {
  uint64_t cur = c.load(std::memory_order_relaxed);
  // A failed exchange reloads `cur`, so the loop ends once another thread has stored `v` or more.
  while (cur < v && !c.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

namespace {
template <class Unit>
uint64_t elapsed(MonoClock::time_point start) {
  auto d = MonoClock::now() - start;
  // Cast to unsigned, a negative count would become a huge duration.
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<Unit>(d).count());
}
}  // namespace

uint64_t elapsed_ns(MonoClock::time_point start) { return elapsed<std::chrono::nanoseconds>(start); }
uint64_t elapsed_us(MonoClock::time_point start) { return elapsed<std::chrono::microseconds>(start); }
uint64_t elapsed_ms(MonoClock::time_point start) { return elapsed<std::chrono::milliseconds>(start); }

std::array<uint64_t, Stats::kCount> Stats::values() const {
  // Must follow the member order by hand; a value left out would leave a trailing zero, not fail
  // to compile.
  return {load(key_lookups),     load(memtable_ns),        load(memtable_hits),
          load(segments_visited), load(key_range_skips),   load(bloom_negatives),
          load(segment_probes),  load(locate_ns),          load(cache_lookup_ns),
          load(cache_hits),      load(cache_misses),       load(block_read_ns),
          load(decode_ns),       load(blocks_read),        load(bytes_read),
          load(entries_decoded), load(read_lock_wait_ns),  load(bloom_ns),
          load(read_total_ns),   load(batched_pending_keys), load(restart_index_builds)};
}

size_t latency_bucket(uint64_t us) {
  // Below 9 us the formula would wrap: 8 gives width 3, less 4.
  if (us <= 16) return 0;
  // 16384 itself has width 14, so bucket 10; 32 lands in bucket 1, 33 in bucket 2.
  if (us > 16384) return kLatencyBuckets - 1;
  // (2^(i+3), 2^(i+4)] -> i: the bit width of us - 1 is i + 4.
  return static_cast<size_t>(std::bit_width(us - 1)) - 4;
}

void record_latency_us(LatencyHistogram& h, uint64_t us) { add(h[latency_bucket(us)], 1); }

}  // namespace zelkor::storage
