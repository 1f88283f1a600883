#include "storage/db.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#include "storage/dirlog.h"
#include "storage/segment_writer.h"

namespace zelkor::storage {

namespace fs = std::filesystem;
using common::fail;

namespace {

constexpr int kLockAttempts = 11;
constexpr auto kLockRetryDelay = std::chrono::milliseconds(50);
constexpr uint64_t kMaxKeyBytes = 65535;

fs::path segment_file(const fs::path& dir, uint64_t id) {
  return dir / fmt::format("SEGMENT-{:06}.seg", id);
}

// Writes the memtable's versions as one segment at `path`, in publish
// order: keys ascending, each key's chain newest first, nothing dropped.
// The writer borrows keys and values from the memtable, which the flush
// holds until the segment is written; the version list is built once, in
// the writer's own form.
Result<WrittenSegment> write_memtable_segment(const fs::path& path, uint64_t target_block_size, const Memtable& m) {
  std::vector<SegmentEntryView> views;
  views.reserve(m.key_count());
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
      views.push_back(e);
    }
  }
  SegmentWriterOptions options;
  options.target_block_size = target_block_size;
  options.restarts = true;
  options.replica_ids = any_replica;
  options.dense_table = any_replica;
  PublishedSegment published = ZK_TRY(SegmentWriter::publish_sorted_views(options, path, std::nullopt, views));
  WrittenSegment out{published.file_len, published.file_checksum, {}};
  out.anchors.reserve(published.anchors.size());
  for (const auto& a : published.anchors) out.anchors.push_back({a.replica, a.seq, a.block, a.entry});
  return out;
}

// A directory without CURRENT opens as a new database only when it holds no
// data: a new database there would reuse the old segment numbers and its
// compactions would delete the old files. The first open writes
// MANIFEST-000001 (empty) just before CURRENT, so that file alone is the
// remains of an interrupted first open.
Status refuse_data_without_current(const fs::path& dir) {
  auto entries = file_system().list(dir);
  if (!entries) return fail(FormatError::io(fmt::format("list {}: {}", dir.string(), entries.error().text())));
  for (const DirEntry& e : *entries) {
    if (!e.regular) continue;
    const std::string& name = e.name;
    auto non_empty = [&] {
      auto info = file_system().status(dir / name);
      return !info || info->size > 0;
    };
    const bool data = (name.starts_with("MANIFEST-") && name != "MANIFEST-000001") ||
                      (name.starts_with("SEGMENT-") && name.ends_with(".seg")) ||
                      (name == kWalFileName && non_empty()) || any_log_generation(name).has_value() ||
                      name.starts_with("CHECKPOINT-");
    if (data) {
      return fail(FormatError::corrupt(fmt::format(
          "CURRENT is missing but {} holds {}: not opened as a new database", dir.string(), name)));
    }
  }
  return {};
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

// The one way a batch reaches the memtable and the directory: the write
// path, the commit writer and log replay all apply through it. With const
// ops the keys and values are copied; otherwise they are moved out. Replay
// differs only in how a write with a replica id places the replica (a
// replica already Unlocated is left as it is).
enum class ApplyMode : uint8_t { Write, Replay };

template <class OpT>
Status apply_ops(Memtable& active, Directory& directory, uint64_t seq, std::span<OpT> ops, ApplyMode mode) {
  auto take = [](auto& bytes) -> Bytes {
    if constexpr (std::is_const_v<OpT>) {
      return bytes;
    } else {
      return std::move(bytes);
    }
  };
  auto place = [&](ReplicaId replica) {
    return mode == ApplyMode::Write ? apply_write_with_id(directory, replica)
                                    : replay_write_with_id(directory, replica);
  };
  for (OpT& op : ops) {
    switch (op.tag) {
      case Op::Tag::Put:
        active.insert(take(op.key), seq, MemEntry::plain(take(op.value)));
        break;
      case Op::Tag::Delete:
        active.insert(take(op.key), seq, MemEntry::plain(std::nullopt));
        break;
      case Op::Tag::AssignIdentity:
        ZK_CHECK(apply_assign_identity(directory, op.object, op.logical, op.replica, op.generation));
        break;
      case Op::Tag::PutWithId:
        active.insert(take(op.key), seq, MemEntry::with_id(take(op.value), op.replica));
        ZK_CHECK(place(op.replica));
        break;
      case Op::Tag::DeleteWithId:
        active.insert(take(op.key), seq, MemEntry::removed_with_id(op.replica));
        ZK_CHECK(place(op.replica));
        break;
    }
  }
  return {};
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

// ------------------------------------------------------------------ open --

Result<std::unique_ptr<Db>> Db::open(Config config) {
  const auto started = MonoClock::now();
  std::unique_ptr<Db> db(new Db(std::move(config)));
  const fs::path dir = db->config_.path;

  ZK_CHECK(create_directories_durably(dir));
  FileSystem& files = file_system();

  for (int attempt = 0;; ++attempt) {
    auto lock = files.lock(dir / "LOCK");
    if (lock) {
      db->lock_ = std::move(*lock);
      break;
    }
    // Errors of the lock itself say so; any other is opening the file.
    const int err = lock.error().code;
    if (err != EWOULDBLOCK && err != ENOLCK && err != EINVAL && err != EBADF) {
      return fail(FormatError::io(fmt::format("open LOCK {}: {}", dir.string(), lock.error().text())));
    }
    if (err != EWOULDBLOCK) {
      return fail(FormatError::locked(fmt::format(
          "database directory is held by another process: {} ({})", dir.string(), lock.error().text())));
    }
    if (attempt + 1 >= kLockAttempts) {
      return fail(FormatError::locked(fmt::format(
          "database directory is held by another process: {} (WouldBlock)", dir.string())));
    }
    std::this_thread::sleep_for(kLockRetryDelay);
  }

  // Leftovers of interrupted compactions; failures here are harmless.
  auto entries = files.list(dir);
  for (const DirEntry& e : entries ? *entries : std::vector<DirEntry>{}) {
    if (e.name.starts_with(kCompactStagingPrefix) && e.directory) (void)remove_tree(dir / e.name);
  }

  const fs::path current_path = dir / "CURRENT";
  uint64_t generation = 1;
  auto current_exists = path_exists(current_path);
  if (!current_exists) {
    return fail(FormatError::io(fmt::format("read CURRENT {}: {}", current_path.string(),
                                            current_exists.error().text())));
  }
  if (!*current_exists) {
    ZK_CHECK(refuse_data_without_current(dir));
    Manifest first;
    first.generation = 1;
    ZK_CHECK(Manifest::publish_staged(manifest_path(dir, 1), first, std::nullopt));
    ZK_CHECK(Current::publish(current_path, Current{kCurrentVersion, 1}));
  } else {
    generation = ZK_TRY(Current::read(current_path)).generation;
  }

  Manifest manifest = ZK_TRY(Manifest::read(manifest_path(dir, generation)));
  if (manifest.generation != generation) {
    return fail(FormatError::corrupt(fmt::format(
        "CURRENT points at generation {} but manifest is generation {}", generation, manifest.generation)));
  }
  ZK_CHECK(validate_manifest(manifest, dir));

  std::set<uint64_t> manifest_ids;
  for (const auto& r : manifest.segments) manifest_ids.insert(r.id);
  // Garbage of interrupted work: nothing names these files, and a store that
  // crashes now and then would otherwise fill its disk with them. The lock
  // is held, so no other process is writing them.
  for (uint64_t id : orphan_segments(dir, manifest.segments)) {
    std::fprintf(stderr, "zelkor-v2: orphan segment SEGMENT-%06llu.seg ignored (not in manifest)\n",
                 static_cast<unsigned long long>(id));
    if (auto info = files.status(segment_file(dir, id)); info && info->regular) {
      (void)files.remove(segment_file(dir, id));
    }
  }
  remove_superseded_manifests(dir, generation, {});
  entries = files.list(dir);
  for (const DirEntry& e : entries ? *entries : std::vector<DirEntry>{}) {
    if (is_publish_temp_name(e.name) && e.regular) (void)files.remove(dir / e.name);
  }

  DirectoryLogCounters counters{manifest.identity_floor,  manifest.replica_floor,
                                manifest.placement_floor, manifest.identity_chain,
                                manifest.replica_chain,   manifest.placement_chain};
  DirectoryOpen dir_open = ZK_TRY(open_directory_identities(dir, generation, counters));

  if (db->config_.block_cache_bytes != 0) db->cache_ = BlockCache::create(db->config_.block_cache_bytes);

  auto segments = std::make_shared<SegmentList>();
  std::map<uint64_t, SegmentHandle> by_id;
  for (const auto& rec : manifest.segments) {
    SegmentHandle seg = ZK_TRY(open_segment(segment_file(dir, rec.id), db->cache_, db->stats_));
    const SegmentSummary s = summarize_segment(*seg);
    if (s.min_key != rec.min_key || s.max_key != rec.max_key || s.seq_lo != rec.seq_lo ||
        s.seq_hi != rec.seq_hi || s.entry_count != rec.record_count) {
      return fail(FormatError::corrupt(
          fmt::format("manifest record for segment {} disagrees with the segment header", rec.id)));
    }
    by_id[rec.id] = seg;
    segments->push_back(std::move(seg));
  }
  ZK_CHECK(open_directory_placements(
      dir_open, dir, manifest_ids, [&](uint64_t segment, uint32_t block) -> std::optional<uint32_t> {
        auto it = by_id.find(segment);
        if (it == by_id.end()) return std::nullopt;
        return segment_block_entries(*it->second, block);
      }));

  State& st = db->state_;
  uint64_t max_replayed = 0;
  Directory& directory = dir_open.directory;
  LogOpened opened;
  db->log_ = ZK_TRY(LogWriter::open(dir / std::string(kWalFileName), [&](uint64_t seq, Op op) -> Status {
    max_replayed = std::max(max_replayed, seq);
    return apply_ops(st.active, directory, seq, std::span<Op>(&op, 1), ApplyMode::Replay);
  }, opened));
  if (opened.cut_bytes > 0) {
    add(db->write_stats_->wal_tail_cuts, 1);
    add(db->write_stats_->wal_tail_cut_bytes, opened.cut_bytes);
  }
  const uint64_t valid_len = opened.valid_length;

  st.directory = ZK_TRY(finish_directory_open(std::move(dir_open), dir));
  uint64_t max_seq_hi = 0;
  uint64_t max_id = 0;
  for (const auto& rec : manifest.segments) {
    max_seq_hi = std::max(max_seq_hi, rec.seq_hi);
    max_id = std::max(max_id, rec.id);
    if (rec.level == 0) {
      st.level0_count += 1;
      st.level0_bytes += rec.file_size;
    } else {
      st.compacted_bytes += rec.file_size;
    }
  }
  st.next_seq = std::max(max_replayed, max_seq_hi) + 1;
  st.next_segment_id = max_id + 1;
  st.generation = generation;
  st.segments = std::move(segments);
  st.records = std::move(manifest.segments);

  db->start_compactor();
  db->start_commit_writer();
  set(db->write_stats_->open_ms, elapsed_ms(started));
  set(db->write_stats_->replayed_log_bytes, valid_len);
  return db;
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
    std::unique_lock lock(state_mu_);
    // A batch the directory would refuse is refused before it is logged:
    // once logged, every open would replay it and fail.
    ZK_CHECK(DirectoryMergeCheck(state_.directory).admit(ops));
    // Numbering, logging and applying form one critical section, so frames
    // lie in the log in sequence order and the memtables match the log.
    seq = state_.next_seq++;
    Bytes frame = ZK_TRY(encode_frame(seq, ops));
    ZK_CHECK(append_and_sync(frame, true));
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
    std::unique_lock lock(state_mu_);
    if (!state_.active.empty()) {
      state_.frozen.push_back(std::make_shared<const Memtable>(std::move(state_.active)));
      state_.active = Memtable();
    }
    if (state_.frozen.empty()) return {};
    taken = state_.frozen;
    for (size_t i = 0; i < taken.size(); ++i) ids.push_back(state_.next_segment_id++);
    // Every frame before the cut belongs to a taken memtable or to a
    // published segment: appends hold state_mu_, which we hold.
    cut = log_->length();
    locked_ns += elapsed_ns(t);
  }

  // Build, without the state lock: writers go on into the new active
  // memtable and append after the cut.
  const auto build_started = MonoClock::now();
  crash_park("ZELKOR_V2_FLUSH_IO_PARK", dir, "in_io");
  std::vector<SegmentHandle> readers;
  std::vector<SegmentRecord> new_records;
  std::map<uint64_t, std::pair<FlushAnchor, uint64_t>> anchors;  // replica -> (anchor, segment)
  for (size_t i = 0; i < taken.size(); ++i) {
    const fs::path path = segment_file(dir, ids[i]);
    WrittenSegment written =
        ZK_TRY(write_memtable_segment(path, config_.target_block_size, *taken[i]));
    for (const auto& a : written.anchors) {
      auto it = anchors.find(a.replica);
      if (it == anchors.end() || a.seq > it->second.first.seq) anchors[a.replica] = {a, ids[i]};
    }
    SegmentHandle seg = ZK_TRY(open_segment(path, cache_, stats_));
    const SegmentSummary s = summarize_segment(*seg);
    new_records.push_back(SegmentRecord{ids[i], 0, s.min_key, s.max_key, s.seq_lo, s.seq_hi,
                                        s.entry_count, written.file_len, written.file_checksum});
    readers.push_back(std::move(seg));
  }
  const uint64_t build_ns = elapsed_ns(build_started);

  // Publish. Nothing in the state changes for good until CURRENT names the
  // new generation; a failure before that leaves the state as it was (the
  // memtables still frozen and visible, the log untouched) so that a later
  // flush writes the same data again and republishes the same generation.
  const auto publish_started = MonoClock::now();
  std::unique_lock lock(state_mu_);
  Directory saved_directory = state_.directory;
  auto restore = [&](FormatError e) -> Status {
    state_.directory = std::move(saved_directory);
    return fail(std::move(e));
  };

  std::vector<SegmentRecord> records = state_.records;
  uint64_t added_bytes = 0;
  for (const auto& r : new_records) {
    records.push_back(r);
    added_bytes += r.file_size;
  }
  if (!anchors.empty()) {
    std::vector<ReplicaAnchor> placed;
    for (const auto& [replica, a] : anchors) {
      placed.push_back({ReplicaId{replica}, SegmentLocation{a.second, a.first.block, a.first.entry}});
    }
    if (auto s = place_flushed_replicas(state_.directory, std::move(placed)); !s) return restore(s.error());
  }
  const uint64_t g = state_.generation + 1;
  if (auto s = publish_flush_logs(dir, g, state_.directory); !s) return restore(s.error());
  crash_park("ZELKOR_V2_FLUSH_PARK", dir, "after_identity");

  Manifest manifest;
  manifest.segments = records;
  manifest.generation = g;
  state_.directory.log_counters.store_into(manifest);
  if (auto s = Manifest::publish_staged(manifest_path(dir, g), manifest, std::nullopt); !s) {
    return restore(s.error());
  }
  if (auto s = Current::publish(dir / "CURRENT", Current{kCurrentVersion, g}); !s) return restore(s.error());

  // Committed: the new segments hold everything the taken memtables held.
  remove_superseded_manifests(dir, g, state_.pinned);
  state_.generation = g;
  state_.records = std::move(records);
  state_.level0_count += new_records.size();
  state_.level0_bytes += added_bytes;
  auto segments = std::make_shared<SegmentList>(*state_.segments);
  for (auto& r : readers) segments->push_back(std::move(r));
  state_.segments = std::move(segments);
  state_.frozen.erase(state_.frozen.begin(), state_.frozen.begin() + static_cast<ptrdiff_t>(taken.size()));

  Status result = log_->reset(cut);
  if (result && checkpoint_due(state_.directory, config_.checkpoint_log_bytes)) {
    auto written = write_checkpoint(dir, state_.generation, state_.directory, state_.pinned);
    if (written) {
      add(write_stats_->checkpoint_count, 1);
      add(write_stats_->checkpoint_us, written->elapsed_us);
    } else {
      result = fail(written.error());
    }
  }
  lock.unlock();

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

Result<std::optional<Bytes>> Db::get(BytesView key) {
  const auto started = MonoClock::now();
  Stats& s = *stats_;
  add(s.key_lookups, 1);

  std::shared_ptr<const SegmentList> segments;
  {
    const auto wait_started = MonoClock::now();
    std::shared_lock lock(state_mu_);
    add(s.read_lock_wait_ns, elapsed_ns(wait_started));
    const auto mem_started = MonoClock::now();
    auto answer = memtable_answer(state_.active, key);
    for (auto it = state_.frozen.rbegin(); !answer && it != state_.frozen.rend(); ++it) {
      answer = memtable_answer(**it, key);
    }
    add(s.memtable_ns, elapsed_ns(mem_started));
    if (answer) {
      add(s.memtable_hits, 1);
      lock.unlock();
      add(s.read_total_ns, elapsed_ns(started));
      return std::move(*answer);
    }
    segments = state_.segments;
  }

  std::optional<std::pair<uint64_t, uint64_t>> hashes;
  std::optional<Bytes> result;
  for (auto it = segments->rbegin(); it != segments->rend(); ++it) {
    const SegmentReader& seg = **it;
    add(s.segments_visited, 1);
    if (!segment_covers(seg, key)) {
      add(s.key_range_skips, 1);
      continue;
    }
    const auto bloom_started = MonoClock::now();
    if (!hashes) hashes = key_bloom_hashes(key);
    const bool may = segment_bloom_may_contain(seg, hashes->first, hashes->second);
    add(s.bloom_ns, elapsed_ns(bloom_started));
    if (!may) {
      add(s.bloom_negatives, 1);
      continue;
    }
    add(s.segment_probes, 1);
    auto found = ZK_TRY(segment_get(seg, key));
    if (found) {
      result = std::move(*found);
      break;
    }
  }
  add(s.read_total_ns, elapsed_ns(started));
  return result;
}

Result<std::vector<std::optional<Bytes>>> Db::get_many(std::span<const Bytes> keys) {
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
  std::shared_ptr<const SegmentList> segments;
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
    const SegmentReader& seg = **it;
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

Result<std::vector<std::pair<Bytes, Bytes>>> Db::scan_range(BytesView prefix, BytesView start,
                                                            std::optional<BytesView> end) {
  using Item = std::pair<Bytes, std::optional<Bytes>>;
  const BytesView lower = std::max(prefix, start);
  std::optional<Bytes> upper = prefix_upper_bound(prefix);
  if (end && (!upper || *end < BytesView(*upper))) upper.emplace(*end);
  if (upper && !(lower < BytesView(*upper))) return std::vector<std::pair<Bytes, Bytes>>();

  // Streams by age: segments oldest first, then frozen memtables oldest
  // first, the active memtable last. For equal keys the highest index is
  // the newest source and wins.
  std::shared_ptr<const SegmentList> segments;
  std::vector<std::vector<Item>> lists;
  {
    std::shared_lock lock(state_mu_);
    segments = state_.segments;
    auto copy = [&](const Memtable& m) {
      std::vector<Item> items;
      PrefixHeads heads = m.prefix_heads(prefix, lower);
      while (auto item = heads.next()) {
        if (upper && !(BytesView(item->first) < BytesView(*upper))) break;
        items.push_back(std::move(*item));
      }
      lists.push_back(std::move(items));
    };
    for (const auto& m : state_.frozen) copy(*m);
    copy(state_.active);
  }

  std::vector<SegmentPrefixStream> seg_streams;
  seg_streams.reserve(segments->size());
  for (const auto& seg : *segments) {
    seg_streams.emplace_back(seg, lower, upper ? std::optional<BytesView>(*upper) : std::nullopt);
  }
  std::vector<size_t> list_pos(lists.size(), 0);
  const size_t n_seg = seg_streams.size();

  // Each stream's current entry stays where it is (a segment stream's in
  // its slot, a memtable's in its list); the heap orders stream numbers, so
  // keys and values move once, into the result.
  const size_t n_streams = n_seg + lists.size();
  std::vector<Item> seg_heads(n_seg);
  std::vector<Item*> head(n_streams, nullptr);
  // Smallest key on top; for equal keys the highest stream, the newest.
  auto lower_priority = [&](size_t a, size_t b) {
    const int c = head[a]->first.compare(head[b]->first);
    if (c != 0) return c > 0;
    return a < b;
  };
  std::vector<size_t> heap;
  heap.reserve(n_streams);

  auto advance = [&](size_t stream) -> Status {
    if (stream < n_seg) {
      Item& slot = seg_heads[stream];
      const bool more = ZK_TRY(seg_streams[stream].next_into(slot.first, slot.second));
      if (!more) return {};
      head[stream] = &slot;
    } else {
      const size_t l = stream - n_seg;
      if (list_pos[l] >= lists[l].size()) return {};
      head[stream] = &lists[l][list_pos[l]++];
    }
    heap.push_back(stream);
    std::push_heap(heap.begin(), heap.end(), lower_priority);
    return {};
  };
  auto pop = [&] {
    std::pop_heap(heap.begin(), heap.end(), lower_priority);
    const size_t stream = heap.back();
    heap.pop_back();
    return stream;
  };
  for (size_t i = 0; i < n_streams; ++i) ZK_CHECK(advance(i));

  std::vector<std::pair<Bytes, Bytes>> out;
  std::vector<size_t> popped;
  while (!heap.empty()) {
    const size_t winner = pop();
    Item& item = *head[winner];
    popped.clear();
    while (!heap.empty() && head[heap.front()]->first == item.first) popped.push_back(pop());
    // The winner's entry leaves its slot before the slot is refilled.
    if (item.second) out.emplace_back(std::move(item.first), std::move(*item.second));
    ZK_CHECK(advance(winner));
    for (size_t stream : popped) ZK_CHECK(advance(stream));
  }
  return out;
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
