// Opening a database directory, step by step: make it, lock it, find the
// current generation (or start a new database), open the segments the
// manifest names, rebuild the identity directory, replay the log, clear
// away the leftovers of interrupted work, and start the engine's threads.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "storage/apply.h"
#include "storage/db.h"
#include "storage/directory/delta_log.h"
#include "storage/segment/format.h"

namespace zelkor::storage {

namespace fs = std::filesystem;
using common::fail;

namespace {

constexpr int kLockAttempts = 11;
constexpr auto kLockRetryDelay = std::chrono::milliseconds(50);

// Takes the directory's LOCK, retrying for about half a second while
// another process holds it.
Result<std::unique_ptr<FileLock>> lock_directory(const fs::path& dir) {
  for (int attempt = 0;; ++attempt) {
    auto lock = file_system().lock(dir / "LOCK");
    if (lock) return std::move(*lock);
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
}

std::vector<DirEntry> list_or_nothing(const DirectoryHandle& dir) {
  auto entries = dir.list();
  return entries ? std::move(*entries) : std::vector<DirEntry>{};
}

// Leftovers of interrupted compactions; failures here are harmless.
void remove_compaction_staging(const DirectoryHandle& dir) {
  for (const DirEntry& e : list_or_nothing(dir)) {
    if (e.name.starts_with(kCompactStagingPrefix) && e.directory) (void)remove_tree(dir, e.name);
  }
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
                      (name == kWalFileName && non_empty()) || name == kLogMarkFileName ||
                      any_log_generation(name).has_value() ||
                      name.starts_with("CHECKPOINT-");
    if (data) {
      return fail(FormatError::corrupt(fmt::format(
          "CURRENT is missing but {} holds {}: not opened as a new database", dir.string(), name)));
    }
  }
  return {};
}

// The manifest a new database starts from: generation 1, nothing in it.
Manifest first_manifest() {
  Manifest first;
  first.generation = 1;
  return first;
}

// The generation CURRENT names; without CURRENT, a new database of
// generation 1 is written (the empty log, empty MANIFEST-000001, then
// CURRENT). The log comes first so that wherever CURRENT exists the log
// does too: a flush replaces it by one rename and nothing removes it, so
// an absent log means acknowledged batches are gone, and open refuses it.
// holds_an_unfinished_creation knows these steps.
Result<uint64_t> current_generation(const fs::path& dir) {
  const fs::path current_path = dir / "CURRENT";
  auto current_exists = path_exists(current_path);
  if (!current_exists) {
    return fail(FormatError::io(
        fmt::format("read CURRENT {}: {}", current_path.string(), current_exists.error().text())));
  }
  if (*current_exists) return ZK_TRY(Current::read(current_path)).generation;
  ZK_CHECK(refuse_data_without_current(dir));
  // The directory may be there in name only (made by a process killed
  // before it synced the parent): its name is made durable before any
  // batch can be acknowledged into it.
  ZK_CHECK(sync_parent_directory(dir));
  ZK_CHECK(LogWriter::create(dir / std::string(kWalFileName)));
  ZK_CHECK(Manifest::publish_staged(manifest_path(dir, 1), first_manifest(), std::nullopt));
  ZK_CHECK(Current::publish(current_path, Current{kCurrentVersion, 1}));
  return uint64_t{1};
}

Result<Manifest> read_current_manifest(const fs::path& dir, uint64_t generation) {
  Manifest manifest = ZK_TRY(Manifest::read(manifest_path(dir, generation)));
  if (manifest.generation != generation) {
    return fail(FormatError::corrupt(fmt::format(
        "CURRENT points at generation {} but manifest is generation {}", generation, manifest.generation)));
  }
  ZK_CHECK(validate_manifest(manifest, dir));
  return manifest;
}

// Garbage of interrupted work: nothing names these files, and a store that
// crashes now and then would otherwise fill its disk with them. Removed
// through the directory held open since the store was opened, so a store
// moved meanwhile loses its own garbage and nothing of another put at its
// old name. REQUIRES: the directory's LOCK held, so no other process is
// writing them.
void remove_garbage(const DirectoryHandle& dir, const Manifest& manifest) {
  for (uint64_t id : orphan_segments(dir, manifest.segments)) {
    std::fprintf(stderr, "zelkor-v2: orphan segment SEGMENT-%06llu.seg ignored (not in manifest)\n",
                 static_cast<unsigned long long>(id));
    const std::string name = segment_path(dir.path(), id).filename().string();
    if (auto info = dir.status(name); info && info->regular) (void)dir.remove(name);
  }
  remove_superseded_manifests(dir, manifest.generation, {});
  for (const DirEntry& e : list_or_nothing(dir)) {
    if (is_publish_temp_name(e.name) && e.regular) (void)dir.remove(e.name);
  }
}

// Opens every segment the manifest names, each checked against its record.
Result<std::shared_ptr<SegmentSet>> open_segments(const fs::path& dir, const Manifest& manifest,
                                                  const std::shared_ptr<BlockCache>& cache,
                                                  const std::shared_ptr<Stats>& stats) {
  auto set = std::make_shared<SegmentSet>();
  for (const SegmentRecord& rec : manifest.segments) {
    SegmentHandle seg = ZK_TRY(open_segment(segment_path(dir, rec.id), cache, stats));
    const SegmentSummary s = summarize_segment(*seg);
    if (s.min_key != rec.min_key || s.max_key != rec.max_key || s.seq_lo != rec.seq_lo ||
        s.seq_hi != rec.seq_hi || s.entry_count != rec.record_count) {
      return fail(FormatError::corrupt(
          fmt::format("manifest record for segment {} disagrees with the segment header", rec.id)));
    }
    set->push_back({rec, std::move(seg)});
  }
  return set;
}

// The identity directory as of the manifest; its placements are checked
// against the open segments (place_directory) and the log's replay
// completes it.
Result<DirectoryOpen> open_directory(const fs::path& dir, const Manifest& manifest) {
  const DirectoryLogCounters counters{manifest.identity_floor,  manifest.replica_floor,
                                      manifest.placement_floor, manifest.identity_chain,
                                      manifest.replica_chain,   manifest.placement_chain};
  return open_directory_identities(dir, manifest.generation, counters);
}

Status place_directory(DirectoryOpen& opened, const fs::path& dir, const SegmentSet& segments) {
  std::set<uint64_t> ids;
  std::map<uint64_t, const SegmentReader*> by_id;
  for (const LiveSegment& s : segments) {
    ids.insert(s.record.id);
    by_id[s.record.id] = s.reader.get();
  }
  return open_directory_placements(
      opened, dir, ids, [&](uint64_t segment, uint32_t block) -> std::optional<uint32_t> {
        auto it = by_id.find(segment);
        if (it == by_id.end()) return std::nullopt;
        return segment_block_entries(*it->second, block);
      });
}

}  // namespace

bool holds_an_unfinished_creation(const fs::path& dir) {
  auto entries = file_system().list(dir);
  if (!entries) return false;
  const std::string first_name = manifest_path(dir, 1).filename().string();
  for (const DirEntry& e : *entries) {
    if (!e.regular) return false;
    const std::string& name = e.name;
    if (name == "LOCK") continue;
    if (name == kWalFileName) {
      auto info = file_system().status(dir / name);
      if (!info || info->size != 0) return false;
      continue;
    }
    if (name == first_name) {
      // Published whole or not at all; a build before the last sequence
      // number was recorded wrote it as version 1.
      auto found = Manifest::read(dir / name);
      if (!found) return false;
      Manifest want = first_manifest();
      want.version = found->version;
      if (*found != want) return false;
      continue;
    }
    // A publication of the manifest or of CURRENT cut short, whatever its
    // bytes.
    if (is_publish_temp_name(name) &&
        (name.starts_with("." + first_name + ".tmp.") || name.starts_with(".CURRENT.tmp."))) {
      continue;
    }
    return false;
  }
  return true;
}

Result<std::unique_ptr<Db>> Db::open(Config config, const std::function<void(const fs::path&)>& on_locked) {
  const auto started = MonoClock::now();
  // The directory is named once, here, and every file the engine names
  // later, on any thread, lies under that one name: a program that changes
  // its working directory, or a link on the way that is changed, cannot move
  // the store's files into another directory. Made absolute first, so the
  // directory made is the one resolved.
  const fs::path absolute = ZK_TRY(absolute_directory(config.path));
  ZK_CHECK(create_directories_durably(absolute));
  config.path = ZK_TRY(resolved_directory(absolute));
  std::unique_ptr<Db> db(new Db(std::move(config)));
  const fs::path dir = db->config_.path;

  db->lock_ = ZK_TRY(lock_directory(dir));
  db->directory_ = ZK_TRY(OpenedDirectory::take(dir));
  if (on_locked) on_locked(dir);
  const uint64_t generation = ZK_TRY(current_generation(dir));
  const Manifest manifest = ZK_TRY(read_current_manifest(dir, generation));

  DirectoryOpen dir_open = ZK_TRY(open_directory(dir, manifest));
  if (db->config_.block_cache_bytes != 0) db->cache_ = BlockCache::create(db->config_.block_cache_bytes);
  std::shared_ptr<SegmentSet> segments = ZK_TRY(open_segments(dir, manifest, db->cache_, db->stats_));
  ZK_CHECK(place_directory(dir_open, dir, *segments));

  // Replay, into the state no other thread can see yet.
  State& st = db->state_;
  uint64_t max_replayed = 0;
  LogOpened opened;
  db->log_ = ZK_TRY(LogWriter::open(dir / std::string(kWalFileName), [&](uint64_t seq, Op op) -> Status {
    max_replayed = std::max(max_replayed, seq);
    return apply_ops(st.active, dir_open.directory, seq, std::span<Op>(&op, 1), ApplyMode::Replay);
  }, opened, /*create_if_missing=*/false));
  if (opened.cut_bytes > 0) {
    add(db->write_stats_->wal_tail_cuts, 1);
    add(db->write_stats_->wal_tail_cut_bytes, opened.cut_bytes);
  }

  st.directory = ZK_TRY(finish_directory_open(std::move(dir_open), dir));
  // A process killed right after a rename (CURRENT's, the log's reset) may
  // have left the new name in the page cache only: it is made durable
  // before anything is served from it or appended to it, and before the
  // files it replaced go as garbage.
  ZK_CHECK(sync_directory(dir));
  // The leftovers of interrupted work go only once nothing can refuse the
  // store: a refused store stays byte for byte as it was found.
  remove_compaction_staging(db->directory_->handle());
  remove_garbage(db->directory_->handle(), manifest);
  uint64_t max_seq_hi = 0;
  uint64_t max_id = 0;
  for (const SegmentRecord& rec : manifest.segments) {
    max_seq_hi = std::max(max_seq_hi, rec.seq_hi);
    max_id = std::max(max_id, rec.id);
  }
  // The manifest's number covers those that compaction dropped.
  st.next_seq = std::max({max_replayed, max_seq_hi, manifest.last_seq}) + 1;
  st.next_segment_id = max_id + 1;
  st.generation = generation;
  st.set_segments(std::move(segments));

  db->start_compactor();
  db->start_commit_writer();
  set(db->write_stats_->open_ms, elapsed_ms(started));
  set(db->write_stats_->replayed_log_bytes, opened.valid_length);
  return db;
}

}  // namespace zelkor::storage
