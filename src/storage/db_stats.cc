// The engine's statistics record and its traced reads.

#include <mutex>
#include <shared_mutex>

#include "storage/db.h"

namespace zelkor::storage {

// Drops the first value, so slot i holds values()[i + 1]. Counted from 1, counter 2 lands in slot
// 0 and counter 19 in slot 17.
ReadCounters read_counters(const Stats& s) {
  const auto all = s.values();
  ReadCounters out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = all[i + 1];
  return out;
}

ReadTraceRecord trace_between(const ReadCounters& before, const ReadCounters& after) {
  // Counter c (1-based) sits at c - 2 in ReadCounters.
  auto delta = [&](size_t counter) {
    const size_t i = counter - 2;
    // A counter that went down yields 0, not a huge unsigned difference.
    return after[i] > before[i] ? after[i] - before[i] : 0;
  };
  ReadTraceRecord r;
  size_t k = 0;
  // The order is fixed by position: counter 19 in slot 0, 17 in slot 1, counters 2 to 16 in the
  // slots of the same number, then 18 in slot 17.
  r.deltas[k++] = delta(19);
  r.deltas[k++] = delta(17);
  for (size_t c = 2; c <= 16; ++c) r.deltas[k++] = delta(c);
  r.deltas[k++] = delta(18);
  r.batched_delta = delta(20);
  r.no_block_read = delta(14) == 0;
  return r;
}

// Numbers every call but stores only each period-th one: with period 3, ordinals 0, 3 and 6. Once
// kMaxRecords are held, counting goes on and later records are dropped. The period must not be 0,
// which both callers rule out.
void TraceState::record(uint64_t period, ReadTraceRecord r) {
  std::lock_guard lock(mu_);
  const uint64_t n = traced_++;
  if (n % period == 0 && records_.size() < kMaxRecords) {
    r.ordinal = n;
    records_.push_back(r);
  }
}

std::vector<ReadTraceRecord> TraceState::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

Result<std::optional<Bytes>> Db::get(BytesView key) {
  const uint64_t period = config_.read_trace_period;
  if (period == 0) return get_untraced(key);
  const ReadCounters before = read_counters(*stats_);
  auto result = get_untraced(key);
  // Recorded whether or not the read succeeded. The delta is whatever stats_ gained between the
  // two snapshots.
  traces_.record(period, trace_between(before, read_counters(*stats_)));
  return result;
}

Result<std::vector<std::optional<Bytes>>> Db::get_many(std::span<const Bytes> keys) {
  const uint64_t period = config_.read_trace_period;
  if (period == 0) return get_many_untraced(keys);
  const ReadCounters before = read_counters(*stats_);
  auto result = get_many_untraced(keys);
  // A whole batch makes one record and uses one ordinal, however many keys it holds.
  traces_.record(period, trace_between(before, read_counters(*stats_)));
  return result;
}

DbStats Db::stats_snapshot() {
  uint64_t segments = 0, level0_count = 0, level0_bytes = 0, level1_bytes = 0;
  {
    const auto wait_started = MonoClock::now();
    // The shared lock covers just the figures from state_, so these agree with each other; the
    // counters are loaded later, one by one.
    std::shared_lock lock(state_mu_);
    add(counters_.stats_lock_wait_ns, elapsed_ns(wait_started));
    add(counters_.stats_calls, 1);
    segments = state_.segments->size();
    level0_count = state_.level0_count;
    level0_bytes = state_.level0_bytes;
    level1_bytes = state_.compacted_bytes;
  }
  const WriteStats& w = *write_stats_;
  DbStats out;
  size_t p = 0;
  // A field's meaning is its position, so adding or moving a put shifts every field after it.
  auto put = [&](uint64_t v) { out.fields.at(p++) = v; };
  if (cache_) {
    put(cache_->hits());
    put(cache_->misses());
    put(cache_->evictions());
    put(cache_->used());
  } else {
    // Skips the four cache fields so that later positions stay the same without a cache.
    p += 4;
  }
  // 5 and 6 are read last, so that they include this call.
  p += 2;
  put(load(counters_.unused_a));
  put(load(counters_.unused_b));
  for (const Counter& bucket : w.fsync_latency) put(load(bucket));
  const Counter* const write_side[] = {&w.wal_bytes, &w.flush_count, &w.flush_us, &counters_.log_syncs, &w.level0_bytes,
                           &w.level0_count, &w.checkpoint_count, &w.checkpoint_us, &w.waiting_writers,
                           &w.group_requests, &w.group_ops, &w.largest_group, &w.last_compaction_ms,
                           &w.failed_compactions, &w.open_ms, &w.replayed_log_bytes, &w.reserved_a, &w.reserved_b,
                           &w.flush_total_ns, &w.flush_locked_ns, &w.flush_build_ns, &w.flush_publish_ns,
                           &w.compaction_total_ns, &w.compaction_locked_ns, &w.compaction_merge_ns,
                           &w.compaction_publish_ns};
  for (const Counter* c : write_side) put(load(*c));
  for (const uint64_t v : stats_->values()) put(v);
  put(segments);
  put(level0_bytes + level1_bytes);
  put(level0_count);
  put(level0_bytes);
  put(level1_bytes);
  // Zero-based slots 4 and 5 are the fields 5 and 6 skipped above.
  out.fields[4] = load(counters_.stats_calls);
  out.fields[5] = load(counters_.stats_lock_wait_ns);
  return out;
}

}  // namespace zelkor::storage
