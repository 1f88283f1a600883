#pragma once
// Counters of what the storage engine does. All are atomic and updated with
// relaxed additions from any thread, without a lock; a reader sees each
// counter atomically but not all of them at one instant. Nothing is
// persisted: every record starts at zero when the database opens.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zelkor::storage {

using Counter = std::atomic<uint64_t>;

inline void add(Counter& c, uint64_t n) { c.fetch_add(n, std::memory_order_relaxed); }
inline void set(Counter& c, uint64_t v) { c.store(v, std::memory_order_relaxed); }
inline uint64_t load(const Counter& c) { return c.load(std::memory_order_relaxed); }
// Raises `c` to `v` if `v` is larger (a running maximum).
void raise_max(Counter& c, uint64_t v);

using MonoClock = std::chrono::steady_clock;
// Time since `start` on the monotonic clock; 0 if the clock went backwards.
uint64_t elapsed_ns(MonoClock::time_point start);
uint64_t elapsed_us(MonoClock::time_point start);
uint64_t elapsed_ms(MonoClock::time_point start);

// Read timing is sampled. A get reads the clock only when its number among
// the key lookups is a multiple of kReadTimingPeriod (a power of two: 64),
// and then adds every time it measures multiplied by the period, so each
// read time counter estimates the total over all gets while 63 gets in 64
// read no clock (a timed memtable hit reads it six times, a fifth of the
// hit's cost). Counts stay exact in every read. A get_many is always timed
// (its keys share its clock reads), and so is every read while read traces
// are on, so that a trace holds the read's own times.
inline constexpr uint64_t kReadTimingPeriod = 64;
static_assert((kReadTimingPeriod & (kReadTimingPeriod - 1)) == 0);

// The weight of a get's times, by its number among the key lookups: the
// period for a timed get, 0 for an untimed one; 1 when `every_read`.
inline uint64_t read_timing_weight(uint64_t lookup_number, bool every_read) {
  if (every_read) return 1;
  return (lookup_number & (kReadTimingPeriod - 1)) == 0 ? kReadTimingPeriod : 0;
}

// A read's stopwatch: reads the clock only when its weight is not 0, and
// adds weight times the nanoseconds elapsed since it started.
class ReadTimer {
 public:
  explicit ReadTimer(uint64_t weight) : weight_(weight) {
    if (weight_ != 0) start_ = MonoClock::now();
  }
  uint64_t weight() const { return weight_; }
  void add_to(Counter& c) const {
    if (weight_ != 0) add(c, weight_ * elapsed_ns(start_));
  }

 private:
  uint64_t weight_;
  MonoClock::time_point start_{};
};

// Read counters, shared by the database, every segment reader and the
// background threads. The member order is the reporting order.
struct Stats {
  static constexpr size_t kCount = 21;

  Counter key_lookups{0};           // 1 per get; distinct keys per get_many
  Counter memtable_ns{0};
  Counter memtable_hits{0};         // keys answered by a memtable
  Counter segments_visited{0};
  Counter key_range_skips{0};       // visits excluded by the key range
  Counter bloom_negatives{0};
  Counter segment_probes{0};        // keys looked up after a positive bloom test
  Counter locate_ns{0};             // segment reader from here ...
  Counter cache_lookup_ns{0};
  Counter cache_hits{0};            // reader-side block cache hits
  Counter cache_misses{0};
  Counter block_read_ns{0};
  Counter decode_ns{0};
  Counter blocks_read{0};           // blocks read from files
  Counter bytes_read{0};            // bytes read from files
  Counter entries_decoded{0};       // ... to here
  Counter read_lock_wait_ns{0};     // State lock wait of reads
  Counter bloom_ns{0};
  Counter read_total_ns{0};
  Counter batched_pending_keys{0};  // keys still pending per segment probed by get_many
  Counter restart_index_builds{0};  // segment reader

  // The 21 values in reporting order.
  std::array<uint64_t, kCount> values() const;
};

// Fsync latency histogram: bucket 0 holds durations up to 16 us, bucket i
// (1..10) those in (2^(i+3), 2^(i+4)] us, bucket 11 everything above 16384 us.
inline constexpr size_t kLatencyBuckets = 12;
using LatencyHistogram = std::array<Counter, kLatencyBuckets>;
size_t latency_bucket(uint64_t us);
void record_latency_us(LatencyHistogram& h, uint64_t us);

// Write-side counters, shared by the database, the commit writer, the flush
// and the compactor. Gauges and "last"/"set once" members hold the last
// value written; everything else only grows.
struct WriteStats {
  LatencyHistogram fsync_latency{};
  Counter wal_bytes{0};
  Counter flush_count{0};
  Counter flush_us{0};
  Counter level0_bytes{0};          // gauge
  Counter level0_count{0};          // gauge
  Counter checkpoint_count{0};
  Counter checkpoint_us{0};
  Counter waiting_writers{0};       // gauge
  Counter group_requests{0};
  Counter group_ops{0};
  Counter largest_group{0};         // running maximum
  Counter last_compaction_ms{0};    // set
  Counter open_ms{0};               // set once
  Counter replayed_log_bytes{0};    // set once
  Counter reserved_a{0};            // never changed
  Counter reserved_b{0};            // never changed
  Counter flush_total_ns{0};
  Counter flush_locked_ns{0};       // under the State write lock
  Counter flush_build_ns{0};
  Counter flush_publish_ns{0};
  Counter compaction_total_ns{0};
  Counter compaction_locked_ns{0};  // capture plus publish
  Counter compaction_merge_ns{0};
  Counter compaction_publish_ns{0};
  Counter failed_compactions{0};
  Counter wal_tail_cuts{0};         // torn log tails cut at open
  Counter wal_tail_cut_bytes{0};
};

// Counters kept by the database itself.
struct DbCounters {
  Counter log_syncs{0};       // successful log fsyncs
  Counter stats_calls{0};
  Counter stats_lock_wait_ns{0};
  Counter unused_a{0};        // never changed
  Counter unused_b{0};        // never changed
};

}  // namespace zelkor::storage
