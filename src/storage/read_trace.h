#pragma once
// The engine's statistics record (every counter at one call, each read
// atomically) and the sampled read traces.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "storage/base/stats.h"

namespace zelkor::storage {

// 72 counters, position p (1-based) at fields[p - 1]:
//   1-4    block cache hits, misses, evictions, bytes in use (0 without one)
//   5, 6   statistics calls and their state-lock wait (ns), this call included
//   7, 8   DbCounters unused_a, unused_b (always 0)
//   9-20   fsync latency buckets
//   21-38  WriteStats wal_bytes, flush_count, flush_us, then DbCounters
//          log_syncs, then level0_bytes ... replayed_log_bytes, reserved_a,
//          reserved_b in declaration order
//   39-42  flush ns: total, locked, build, publish
//   43-46  compaction ns: total, locked, merge, publish
//   47-67  the 21 Stats counters in their order
//   68-72  from the state, together: segment count, level-0 plus level-1
//          bytes, level-0 count, level-0 bytes, level-1 bytes
struct DbStats {
  static constexpr size_t kCount = 72;
  std::array<uint64_t, kCount> fields{};
  uint64_t at(size_t position) const { return fields.at(position - 1); }
};

// One sampled get or get_many: how much each read counter grew meanwhile
// (other reads running at the same time included).
struct ReadTraceRecord {
  static constexpr size_t kDeltas = 18;
  uint64_t ordinal = 0;  // among traced reads, from 0
  // Stats counters (1-based) 19 total time, 17 lock wait, 2 to 16 in order,
  // 18 bloom time.
  std::array<uint64_t, kDeltas> deltas{};
  uint64_t batched_delta = 0;  // counter 20
  bool no_block_read = false;  // counter 14 (blocks read) did not grow
};

// Stats counters 2 to 20 (1-based), as one read starts or ends.
using ReadCounters = std::array<uint64_t, 19>;
ReadCounters read_counters(const Stats& s);
// The record of a read between `before` and `after`, ordinal left 0.
ReadTraceRecord trace_between(const ReadCounters& before, const ReadCounters& after);

class TraceState {
 public:
  static constexpr size_t kMaxRecords = 65536;
  // Counts one traced read; keeps its record when its number is a multiple
  // of `period` and there is room.
  void record(uint64_t period, ReadTraceRecord r);
  std::vector<ReadTraceRecord> records() const;

 private:
  mutable std::mutex mu_;
  uint64_t traced_ = 0;                  // guarded by mu_
  std::vector<ReadTraceRecord> records_;  // guarded by mu_
};

}  // namespace zelkor::storage
