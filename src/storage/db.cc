#include "storage/db.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "storage/apply.h"
#include "storage/base/keys.h"
#include "storage/directory/delta_log.h"
#include "storage/generation.h"
#include "storage/segment/builder.h"
#include "storage/segment/format.h"
#include "storage/segment/merge_iterator.h"

namespace zelkor::storage {

namespace fs = std::filesystem;
using common::fail;

namespace {

constexpr uint64_t kMaxKeyBytes = 65535;

// Writes the memtable's versions as one segment `name` in `dir`, in
// publish order: keys ascending, each key's chain newest first, nothing
// dropped. The builder borrows keys and values from the memtable, which
// the flush holds until the segment is written.
Result<PublishedSegment> write_memtable_segment(const DirectoryHandle& dir, std::string name,
                                                uint64_t target_block_size, const Memtable& m) {
  SegmentBuilder builder(SegmentBuilderOptions{.target_block_size = target_block_size}, dir, std::move(name));
  builder.reserve(m.key_count());
  bool any_replica = false;
  for (const auto& [key, chain] : m.entries()) {
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const auto& [seq, entry] = *it;
      SegmentEntryView e;
      e.key = key;
      e.seq = seq;
      switch (entry.kind) {
        case MemEntry::Kind::Plain:
          e.kind = entry.value ? kEntryPut : kEntryDelete;
          if (entry.value) e.value = *entry.value;
          break;
        case MemEntry::Kind::WithId:
          e.kind = kEntryPut;
          if (entry.value) e.value = *entry.value;
          e.replica = entry.replica.value;
          break;
        case MemEntry::Kind::RemovedWithId:
          e.kind = kEntryDelete;
          e.replica = entry.replica.value;
          break;
      }
      any_replica = any_replica || e.replica != 0;
      builder.add(e);
    }
  }
  builder.set_replica_ids(any_replica);
  return builder.finish();
}

// The smallest key above every key starting with `prefix`, or none when the
// prefix is empty or all 0xFF.
std::optional<Bytes> prefix_upper_bound(BytesView prefix) {
  Bytes upper(prefix);
  while (!upper.empty() && static_cast<uint8_t>(upper.back()) == 0xFF) upper.pop_back();
  if (upper.empty()) return std::nullopt;
  upper.back() = static_cast<char>(static_cast<uint8_t>(upper.back()) + 1);
  return upper;
}

// The newest Plain version of `key` in one memtable: nullopt when the
// memtable has no say, else the value or a tombstone.
std::optional<std::optional<Bytes>> memtable_answer(const Memtable& m, BytesView key) {
  const MemEntry* e = m.newest_plain(key);
  if (!e) return std::nullopt;
  return std::optional<std::optional<Bytes>>(e->value);
}

}  // namespace

Db::Db(Config config) : config_(std::move(config)), wal_fail_next_(config_.wal_fail_next) {}

Db::~Db() {
  // The engine threads go first: the commit writer drains its queue (it
  // may flush, which may trigger the compactor), then the compactor. The
  // directory lock goes last, with the members.
  committer_.reset();
  if (compactor_) compactor_->shutdown();
}

// ----------------------------------------------------------------- write --

Result<uint64_t> Db::write(std::span<const Op> ops) { return write_ops(ops, {}); }

Result<uint64_t> Db::write(std::vector<Op>&& ops) { return write_ops(ops, ops); }

Result<uint64_t> Db::write_ops(std::span<const Op> ops, std::span<Op> owned) {
  if (ops.empty()) return fail(FormatError::invalid("empty write batch"));
  for (const Op& op : ops) {
    if (op.tag != Op::Tag::AssignIdentity && op.key.size() > kMaxKeyBytes) {
      return fail(FormatError::invalid(
          fmt::format("key length {} exceeds the {} byte format limit", op.key.size(), kMaxKeyBytes)));
    }
  }

  if (committer_) {
    const uint64_t seq = ZK_TRY(CommitWriter(committer_->queue(), write_stats_).write(ops));
    const bool behind = compaction_pending();
    if (auto compacted = maybe_compact(); !compacted) record_background_error(compacted.error());
    if (behind) hold_back_writer();
    return seq;
  }

  uint64_t seq = 0;
  uint64_t active_bytes = 0;
  {
    // Numbering, logging and applying form one critical section under
    // append_mu_, so frames lie in the log in sequence order and the
    // memtables match the log; the state lock is held only to number and
    // to apply, so that reads do not wait for the sync.
    std::lock_guard appending(append_mu_);
    {
      std::unique_lock lock(state_mu_);
      // A batch the directory would refuse is refused before it is logged:
      // once logged, every open would replay it and fail. Nothing changes
      // the directory until the batch is applied: that takes append_mu_.
      ZK_CHECK(DirectoryMergeCheck(state_.directory).admit(ops));
      seq = state_.next_seq++;
    }
    Bytes frame = ZK_TRY(encode_frame(seq, ops));
    ZK_CHECK(append_and_sync(frame, true));
    std::unique_lock lock(state_mu_);
    ZK_CHECK(owned.empty() ? apply_batch(state_, seq, ops)
                           : apply_ops(state_.active, state_.directory, seq, owned, ApplyMode::Write));
    active_bytes = state_.active.bytes();
  }

  // The batch is durable and visible: from here on it is committed whatever
  // happens, so the caller must not be told otherwise (it would treat the
  // batch as lost and reuse what it numbered it with). Failures of the
  // maintenance work are recorded instead; the data they concern stays in
  // the memtables and the log.
  if (active_bytes >= config_.memtable_flush_bytes) {
    if (auto flushed = flush(); !flushed) record_background_error(flushed.error());
  }
  // Back-pressure: a writer that finds a compaction already pending waits
  // for it (the one whose write raises the request does not).
  const bool behind = compaction_pending();
  if (auto compacted = maybe_compact(); !compacted) record_background_error(compacted.error());
  if (behind) hold_back_writer();
  return seq;
}

Status Db::apply_batch(State& st, uint64_t seq, std::span<const Op> ops) {
  return apply_ops(st.active, st.directory, seq, ops, ApplyMode::Write);
}

Status Db::append_and_sync(BytesView frame, bool one_shot_switch) {
  if (one_shot_switch && wal_fail_next_.exchange(false)) {
    return fail(FormatError::io("injected WAL append failure (wal_fail_next)"));
  }
  const uint64_t sync_us = ZK_TRY(log_->append(frame));
  add(write_stats_->wal_bytes, frame.size());
  record_latency_us(write_stats_->fsync_latency, sync_us);
  add(counters_.log_syncs, 1);
  return {};
}

void Db::record_background_error(const FormatError& e) {
  background_failures_.fetch_add(1);
  std::string text = e.display();
  std::lock_guard g(background_mu_);
  // The write that ran this work has been acknowledged, so its caller never
  // sees the failure; the warning line and the counters are its report. A
  // failure that persists (a full disk) is retried by every later write
  // over the memtable limit, so a repeat of the same text is only counted.
  if (text != last_background_error_) {
    std::fprintf(stderr, "zelkor-v2: maintenance after a committed write failed: %s\n", text.c_str());
  }
  last_background_error_ = std::move(text);
}

std::string Db::last_background_error() const {
  std::lock_guard g(background_mu_);
  return last_background_error_;
}

// ----------------------------------------------------------------- flush --

Status Db::flush() {
  std::lock_guard flush_lock(flush_mu_);
  const auto started = MonoClock::now();
  const fs::path& dir = config_.path;

  // Plan: freeze the active memtable and note what this flush will write.
  // The memtables stay in the frozen list, visible to readers, until the
  // segments holding them are published.
  std::vector<std::shared_ptr<const Memtable>> taken;
  std::vector<uint64_t> ids;
  uint64_t cut = 0;
  uint64_t locked_ns = 0;
  {
    const auto t = MonoClock::now();
    std::lock_guard appending(append_mu_);
    std::unique_lock lock(state_mu_);
    if (!state_.active.empty()) {
      state_.frozen.push_back(std::make_shared<const Memtable>(std::move(state_.active)));
      state_.active = Memtable();
    }
    if (state_.frozen.empty()) return {};
    taken = state_.frozen;
    for (size_t i = 0; i < taken.size(); ++i) ids.push_back(state_.next_segment_id++);
    // Every frame before the cut belongs to a taken memtable or to a
    // published segment: a write holds append_mu_, which we hold, from its
    // append until its batch is applied.
    cut = log_->length();
    locked_ns += elapsed_ns(t);
  }

  // Build, without the state lock: writers go on into the new active
  // memtable and append after the cut.
  const auto build_started = MonoClock::now();
  crash_park("ZELKOR_V2_FLUSH_IO_PARK", dir, "in_io");
  std::vector<LiveSegment> flushed;
  std::map<uint64_t, std::pair<SegmentAnchor, uint64_t>> anchors;  // replica -> (anchor, segment)
  for (size_t i = 0; i < taken.size(); ++i) {
    const fs::path path = segment_path(dir, ids[i]);
    ZK_CHECK(directory_->check(path.filename().string()));
    PublishedSegment written = ZK_TRY(write_memtable_segment(directory_->handle(), path.filename().string(),
                                                             config_.target_block_size, *taken[i]));
    for (const auto& a : written.anchors) {
      auto it = anchors.find(a.replica);
      if (it == anchors.end() || a.seq > it->second.first.seq) anchors[a.replica] = {a, ids[i]};
    }
    // Where it was just written, should the store have moved since.
    SegmentHandle seg = ZK_TRY(open_segment(directory_->handle(), path.filename().string(), cache_, stats_));
    const SegmentSummary s = summarize_segment(*seg);
    flushed.push_back({SegmentRecord{ids[i], 0, s.min_key, s.max_key, s.seq_lo, s.seq_hi, s.entry_count,
                                     written.file_len, written.file_checksum},
                       std::move(seg)});
  }
  const uint64_t build_ns = elapsed_ns(build_started);

  // Publish. A failure leaves the memtables frozen and visible and the log
  // untouched, so that a later flush writes the same data again.
  const auto publish_started = MonoClock::now();
  std::unique_lock appending(append_mu_);
  std::unique_lock lock(state_mu_);
  GenerationChange change;
  auto next = std::make_shared<SegmentSet>(*state_.segments);
  for (LiveSegment& s : flushed) next->push_back(std::move(s));
  change.segments = std::move(next);
  change.directory = [&](Directory& directory, uint64_t g) -> Status {
    if (!anchors.empty()) {
      std::vector<ReplicaAnchor> placed;
      for (const auto& [replica, a] : anchors) {
        placed.push_back({ReplicaId{replica}, SegmentLocation{a.second, a.first.block, a.first.entry}});
      }
      ZK_CHECK(place_flushed_replicas(directory, std::move(placed)));
    }
    return publish_flush_logs(directory_->handle(), g, directory);
  };
  change.after_directory = {{"ZELKOR_V2_FLUSH_PARK", "after_identity"}};
  change.committed = [&]() -> Status {
    // The new segments hold everything the taken memtables held.
    state_.frozen.erase(state_.frozen.begin(), state_.frozen.begin() + static_cast<ptrdiff_t>(taken.size()));
    return log_->reset(cut);
  };
  GenerationPublished published =
      publish_generation(lock, *directory_, state_, config_.checkpoint_log_bytes, *write_stats_, std::move(change));
  lock.unlock();
  appending.unlock();
  if (!published.committed) return published.status;
  Status result = std::move(published.status);

  const uint64_t publish_ns = elapsed_ns(publish_started);
  add(write_stats_->flush_count, 1);
  add(write_stats_->flush_us, elapsed_us(started));
  add(write_stats_->flush_total_ns, elapsed_ns(started));
  add(write_stats_->flush_locked_ns, locked_ns + publish_ns);
  add(write_stats_->flush_build_ns, build_ns);
  add(write_stats_->flush_publish_ns, publish_ns);
  return result;
}

// ----------------------------------------------------------------- reads --

Result<std::optional<Bytes>> Db::get_untraced(BytesView key) {
  Stats& s = *stats_;
  const uint64_t weight =
      read_timing_weight(s.key_lookups.fetch_add(1, std::memory_order_relaxed), config_.read_trace_period != 0);
  const ReadTimer total(weight);

  std::shared_ptr<const SegmentSet> segments;
  {
    const ReadTimer wait(weight);
    std::shared_lock lock(state_mu_);
    wait.add_to(s.read_lock_wait_ns);
    const ReadTimer mem(weight);
    auto answer = memtable_answer(state_.active, key);
    for (auto it = state_.frozen.rbegin(); !answer && it != state_.frozen.rend(); ++it) {
      answer = memtable_answer(**it, key);
    }
    mem.add_to(s.memtable_ns);
    if (answer) {
      add(s.memtable_hits, 1);
      lock.unlock();
      total.add_to(s.read_total_ns);
      return std::move(*answer);
    }
    segments = state_.segments;
  }

  std::optional<std::pair<uint64_t, uint64_t>> hashes;
  std::optional<Bytes> result;
  for (auto it = segments->rbegin(); it != segments->rend(); ++it) {
    const SegmentReader& seg = *it->reader;
    add(s.segments_visited, 1);
    if (!segment_covers(seg, key)) {
      add(s.key_range_skips, 1);
      continue;
    }
    const ReadTimer bloom(weight);
    if (!hashes) hashes = key_bloom_hashes(key);
    const bool may = segment_bloom_may_contain(seg, hashes->first, hashes->second);
    bloom.add_to(s.bloom_ns);
    if (!may) {
      add(s.bloom_negatives, 1);
      continue;
    }
    add(s.segment_probes, 1);
    auto found = ZK_TRY(segment_get(seg, key, weight));
    if (found) {
      result = std::move(*found);
      break;
    }
  }
  total.add_to(s.read_total_ns);
  return result;
}

Result<std::vector<std::optional<Bytes>>> Db::get_many_untraced(std::span<const Bytes> keys) {
  const auto started = MonoClock::now();
  Stats& s = *stats_;

  std::unordered_map<BytesView, size_t> first_at;
  std::vector<size_t> distinct;  // first-occurrence positions, request order
  for (size_t i = 0; i < keys.size(); ++i) {
    if (first_at.try_emplace(keys[i], i).second) distinct.push_back(i);
  }
  add(s.key_lookups, distinct.size());

  std::vector<std::optional<Bytes>> out(keys.size());
  std::vector<size_t> pending;
  std::shared_ptr<const SegmentSet> segments;
  {
    const auto wait_started = MonoClock::now();
    std::shared_lock lock(state_mu_);
    add(s.read_lock_wait_ns, elapsed_ns(wait_started));
    const auto mem_started = MonoClock::now();
    for (size_t i : distinct) {
      auto answer = memtable_answer(state_.active, keys[i]);
      for (auto it = state_.frozen.rbegin(); !answer && it != state_.frozen.rend(); ++it) {
        answer = memtable_answer(**it, keys[i]);
      }
      if (answer) {
        add(s.memtable_hits, 1);
        out[i] = std::move(*answer);
      } else {
        pending.push_back(i);
      }
    }
    add(s.memtable_ns, elapsed_ns(mem_started));
    segments = state_.segments;
  }

  std::vector<std::optional<std::pair<uint64_t, uint64_t>>> hashes(keys.size());
  for (auto it = segments->rbegin(); it != segments->rend(); ++it) {
    const SegmentReader& seg = *it->reader;
    add(s.segments_visited, 1);
    if (pending.empty()) continue;
    std::vector<size_t> candidates;
    for (size_t i : pending) {
      if (!segment_covers(seg, keys[i])) {
        add(s.key_range_skips, 1);
        continue;
      }
      const auto bloom_started = MonoClock::now();
      if (!hashes[i]) hashes[i] = key_bloom_hashes(keys[i]);
      const bool may = segment_bloom_may_contain(seg, hashes[i]->first, hashes[i]->second);
      add(s.bloom_ns, elapsed_ns(bloom_started));
      if (may) {
        candidates.push_back(i);
      } else {
        add(s.bloom_negatives, 1);
      }
    }
    if (candidates.empty()) continue;
    add(s.segment_probes, candidates.size());
    std::vector<BytesView> probe;
    probe.reserve(candidates.size());
    for (size_t i : candidates) probe.emplace_back(keys[i]);
    auto found = ZK_TRY(segment_get_many(seg, probe));
    add(s.batched_pending_keys, pending.size());
    std::vector<bool> resolved(keys.size(), false);
    for (size_t c = 0; c < candidates.size() && c < found.size(); ++c) {
      if (found[c]) {
        out[candidates[c]] = std::move(*found[c]);
        resolved[candidates[c]] = true;
      }
    }
    std::erase_if(pending, [&](size_t i) { return resolved[i]; });
  }

  for (size_t i = 0; i < keys.size(); ++i) {
    const size_t first = first_at.at(BytesView(keys[i]));
    if (first != i) out[i] = out[first];
  }
  add(s.read_total_ns, elapsed_ns(started));
  return out;
}

Result<std::vector<std::pair<Bytes, Bytes>>> Db::scan(BytesView prefix) {
  return scan_range(prefix, prefix, std::nullopt);
}

template <class Visit>
Status Db::merge_range(BytesView prefix, BytesView start, std::optional<BytesView> end, Visit&& visit,
                       size_t memtable_keys, std::optional<Bytes>* copied_to) {
  const BytesView lower = std::max(prefix, start);
  std::optional<Bytes> upper = prefix_upper_bound(prefix);
  if (end && (!upper || *end < BytesView(*upper))) upper.emplace(*end);
  if (upper && !(lower < BytesView(*upper))) return {};

  // Sources by age: segments oldest first, then frozen memtables oldest
  // first, the active memtable last. The memtables' visible versions are
  // copied under the lock; segments are read after it.
  std::shared_ptr<const SegmentSet> segments;
  std::vector<std::unique_ptr<MergeSource>> sources;
  {
    std::shared_lock lock(state_mu_);
    segments = state_.segments;
    sources.reserve(segments->size() + state_.frozen.size() + 1);
    for (const LiveSegment& seg : *segments) sources.push_back(segment_visible_source(seg.reader, upper));
    auto copy = [&](const Memtable& m) {
      std::vector<SegmentEntry> versions;
      PrefixHeads heads = m.prefix_heads(prefix, lower);
      while (auto item = heads.next()) {
        if (upper && !(BytesView(item->first) < BytesView(*upper))) break;
        const uint8_t kind = item->second ? kEntryPut : kEntryDelete;
        versions.push_back(SegmentEntry{std::move(item->first), std::move(item->second).value_or(Bytes()),
                                        heads.seq(), 0, kind});
        if (copied_to != nullptr && versions.size() >= memtable_keys) {
          // One version per key: every key up to this one is copied whole.
          const Bytes& last = versions.back().key;
          if (!*copied_to || BytesView(last) < BytesView(**copied_to)) copied_to->emplace(last);
          break;
        }
      }
      sources.push_back(std::make_unique<VersionListSource>(std::move(versions)));
    };
    for (const auto& m : state_.frozen) copy(*m);
    copy(state_.active);
  }

  // The first entry of each key is its newest visible version.
  MergingIterator merged(std::move(sources));
  ZK_CHECK(merged.seek(lower));
  while (merged.valid()) {
    if (!ZK_TRY(visit(merged))) break;
  }
  return {};
}

Result<std::vector<std::pair<Bytes, Bytes>>> Db::scan_range(BytesView prefix, BytesView start,
                                                            std::optional<BytesView> end) {
  std::vector<std::pair<Bytes, Bytes>> out;
  ZK_CHECK(merge_range(prefix, start, end, [&out](MergingIterator& merged) -> Result<bool> {
    SegmentEntry e = merged.take();
    ZK_CHECK(merged.next_key(e.key));
    if (e.kind == kEntryPut) out.emplace_back(std::move(e.key), std::move(e.value));
    return true;
  }));
  return out;
}

Result<std::vector<std::pair<Bytes, Bytes>>> Db::scan_first(BytesView prefix, BytesView start, size_t limit) {
  std::vector<std::pair<Bytes, Bytes>> out;
  Bytes from(start);
  while (out.size() < limit) {
    // The memtables hold most of a young store: copying each only as far
    // as the pairs still wanted keeps a pass's cost to what it returns.
    // Past the first key a memtable left out the merge may be wrong, so
    // the pass ends there and the next begins after it.
    std::optional<Bytes> copied_to;
    ZK_CHECK(merge_range(
        prefix, from, std::nullopt,
        [&](MergingIterator& merged) -> Result<bool> {
          if (out.size() >= limit) return false;
          if (copied_to && BytesView(*copied_to) < merged.current().key) return false;
          SegmentEntry e = merged.take();
          ZK_CHECK(merged.next_key(e.key));
          if (e.kind == kEntryPut) out.emplace_back(std::move(e.key), std::move(e.value));
          return true;
        },
        limit - out.size(), &copied_to));
    // Else the range has no more.
    if (!copied_to) break;
    // The least key above the last one merged exactly.
    from = std::move(*copied_to);
    from.push_back('\0');
  }
  return out;
}

namespace {

// The memtables' part of a predecessor lookup: they are newer than every
// segment, so they decide each key they hold.
struct MemtablesBelow {
  std::optional<std::pair<Bytes, Bytes>> live;  // their greatest live key below the bound
  std::vector<Bytes> deleted;                   // their tombstones above it, descending
  bool cut = false;  // walked only down to deleted.back(), below which they may hold more
};

// Walks the memtables down from below `upper` to their greatest live key
// under `prefix`, taking at most `most_deleted` tombstones on the way.
// REQUIRES: state_mu_ held (st is the Db's state).
MemtablesBelow memtables_below(const State& st, BytesView prefix, BytesView upper, size_t most_deleted) {
  MemtablesBelow out;
  std::vector<const Memtable*> mems{&st.active};  // newest first
  for (auto it = st.frozen.rbegin(); it != st.frozen.rend(); ++it) mems.push_back(it->get());
  std::vector<std::optional<std::pair<BytesView, const MemEntry*>>> at;
  at.reserve(mems.size());
  for (const Memtable* m : mems) at.push_back(m->last_plain_below(prefix, upper));
  for (;;) {
    // The greatest key, as the newest memtable holding it has it.
    const std::optional<std::pair<BytesView, const MemEntry*>>* top = nullptr;
    for (const auto& a : at) {
      if (a && (top == nullptr || compare_keys((*top)->first, a->first) < 0)) top = &a;
    }
    if (top == nullptr) return out;
    const auto [key, entry] = **top;
    if (entry->value) {
      out.live.emplace(Bytes(key), *entry->value);
      return out;
    }
    out.deleted.emplace_back(key);
    if (out.deleted.size() == most_deleted) {
      out.cut = true;
      return out;
    }
    for (size_t i = 0; i < mems.size(); ++i) {
      if (at[i] && keys_equal(at[i]->first, key)) at[i] = mems[i]->last_plain_below(prefix, key);
    }
  }
}

}  // namespace

Result<std::optional<std::pair<Bytes, Bytes>>> Db::predecessor(BytesView prefix, BytesView bound) {
  using Pair = std::pair<Bytes, Bytes>;
  if (bound < prefix) return std::optional<Pair>();
  // The answer lies in [prefix, upper): upper is the least key above the
  // bound, or the end of the prefix's keys when that comes first.
  Bytes upper(bound);
  upper.push_back('\0');
  if (auto end = prefix_upper_bound(prefix); end && BytesView(*end) < BytesView(upper)) upper = std::move(*end);

  // Tombstones a pass takes from the memtables before it stops short.
  constexpr size_t kMemtableTombstones = 32;
  for (;;) {
    // The memtables and the segments are taken under one hold of the lock,
    // so a flush in between moves nothing out of sight.
    MemtablesBelow mem;
    std::shared_ptr<const SegmentSet> segments;
    {
      std::shared_lock lock(state_mu_);
      segments = state_.segments;
      mem = memtables_below(state_, prefix, upper, kMemtableTombstones);
    }

    // The segments, newest first, walked down past what is deleted until a
    // live key beats the memtables' own.
    std::vector<const SegmentReader*> segs;
    std::vector<std::optional<SegmentLast>> at;
    segs.reserve(segments->size());
    at.reserve(segments->size());
    for (auto it = segments->rbegin(); it != segments->rend(); ++it) {
      segs.push_back(it->reader.get());
      at.push_back(ZK_TRY(segment_last_below(*segs.back(), prefix, upper)));
    }
    size_t hidden = 0;  // mem.deleted's first key not above the one at hand
    for (;;) {
      const std::optional<SegmentLast>* top = nullptr;
      for (const auto& a : at) {
        if (a && (top == nullptr || compare_keys((*top)->key, a->key) < 0)) top = &a;
      }
      if (top == nullptr || (mem.live && compare_keys((*top)->key, mem.live->first) <= 0)) {
        if (!mem.cut) return std::move(mem.live);
        break;
      }
      const SegmentLast& last = **top;
      // Below the memtables' walk: the next pass goes on from there.
      if (mem.cut && compare_keys(last.key, mem.deleted.back()) < 0) break;
      while (hidden < mem.deleted.size() && compare_keys(last.key, mem.deleted[hidden]) < 0) ++hidden;
      const bool shadowed = hidden < mem.deleted.size() && keys_equal(last.key, mem.deleted[hidden]);
      if (!shadowed && !last.deleted) return std::optional<Pair>(Pair(last.key, Bytes(last.value)));
      const Bytes key = last.key;
      for (size_t i = 0; i < at.size(); ++i) {
        if (at[i] && keys_equal(at[i]->key, key)) at[i] = ZK_TRY(segment_last_below(*segs[i], prefix, key));
      }
    }
    upper = std::move(mem.deleted.back());
  }
}

Status Db::scan_each(BytesView prefix, const std::function<void(BytesView key, BytesView value)>& visit) {
  Bytes key;
  return merge_range(prefix, prefix, std::nullopt, [&](MergingIterator& merged) -> Result<bool> {
    const MergeEntry e = merged.current();
    if (e.kind == kEntryPut) visit(e.key, e.value);
    key.assign(e.key);
    ZK_CHECK(merged.next_key(key));
    return true;
  });
}

Result<std::span<const std::optional<BytesView>>> Db::OrderedReader::get(std::span<const BytesView> keys) {
  Stats& s = *db_->stats_;
  add(s.key_lookups, keys.size());
  arena_.clear();
  spans_.assign(keys.size(), std::nullopt);
  answers_.assign(keys.size(), std::nullopt);
  held_.clear();
  pending_.clear();
  // Memtable values are copied: the memtable may change once the lock is
  // released.
  auto keep = [&](size_t i, BytesView value) {
    spans_[i].emplace(arena_.size(), value.size());
    arena_.append(value);
  };
  {
    std::shared_lock lock(db_->state_mu_);
    const State& st = db_->state_;
    // Ascending keys (the kernel's case) span the range from the first to
    // the last: a memtable with no key in it holds none of them and is not
    // asked per key. The memtables hold the newest writes, whose keys
    // (time-ordered KOIDs) mostly lie past the batches of older objects.
    bool ascending = true;
    for (size_t i = 1; ascending && i < keys.size(); ++i) ascending = compare_keys(keys[i - 1], keys[i]) <= 0;
    auto may_hold = [&](const Memtable& m) {
      return !ascending || keys.empty() || m.holds_key_between(keys.front(), keys.back());
    };
    // Newest memtable first; each walked forward with the keys.
    std::vector<MemtableCursor> memtables;
    memtables.reserve(st.frozen.size() + 1);
    if (may_hold(st.active)) memtables.emplace_back(st.active);
    for (auto it = st.frozen.rbegin(); it != st.frozen.rend(); ++it) {
      if (may_hold(**it)) memtables.emplace_back(**it);
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      const MemEntry* e = nullptr;
      for (auto m = memtables.begin(); e == nullptr && m != memtables.end(); ++m) e = m->newest_plain(keys[i]);
      if (e == nullptr) {
        pending_.push_back(i);
        continue;
      }
      add(s.memtable_hits, 1);
      if (e->value) keep(i, *e->value);
    }
    // The memtables and the segments are taken under one hold of the lock,
    // so a flush between two batches moves nothing out of sight.
    if (segments_ != st.segments) {
      segments_ = st.segments;
      seekers_.clear();
      for (auto it = segments_->rbegin(); it != segments_->rend(); ++it) seekers_.emplace_back(it->reader);
    }
  }
  for (size_t i : pending_) {
    for (SegmentSeeker& seeker : seekers_) {
      const SegmentSeeker::Found found = ZK_TRY(seeker.find(keys[i]));
      if (found == SegmentSeeker::Found::Absent) continue;
      if (found == SegmentSeeker::Found::Value) {
        // A segment's value is answered in place: the block it lies in is
        // held until the next call instead of copying the value out.
        const BlockBuffer& block = seeker.block();
        if (held_.empty() || held_.back() != block) held_.push_back(block);
        answers_[i].emplace(seeker.value());
      }
      break;
    }
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (spans_[i]) answers_[i].emplace(BytesView(arena_).substr(spans_[i]->first, spans_[i]->second));
  }
  return std::span<const std::optional<BytesView>>(answers_);
}

// ------------------------------------------------------------ state views --

uint64_t Db::generation() const {
  std::shared_lock lock(state_mu_);
  return state_.generation;
}

uint64_t Db::next_sequence() const {
  std::shared_lock lock(state_mu_);
  return state_.next_seq;
}

size_t Db::segment_count() const {
  std::shared_lock lock(state_mu_);
  return state_.segments->size();
}

size_t Db::frozen_count() const {
  std::shared_lock lock(state_mu_);
  return state_.frozen.size();
}

}  // namespace zelkor::storage
