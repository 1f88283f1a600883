#pragma once
// The storage engine proper: one open database directory.
//
// Directory contents: LOCK (held with flock for the life of the Db),
// CURRENT -> MANIFEST-{gen} -> SEGMENT-{id}.seg files, WAL-000001.log (the
// batches no published segment holds yet), and the identity directory's
// delta logs and checkpoints.
//
// Lock order: flush_mu_, then append_mu_, then state_mu_, then the log
// writer's own lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "storage/base/format.h"
#include "storage/base/stats.h"
#include "storage/compaction_run.h"
#include "storage/compaction_scheduler.h"
#include "storage/config.h"
#include "storage/db_segments.h"
#include "storage/directory/checkpoint.h"
#include "storage/group_commit.h"
#include "storage/identity_directory.h"
#include "storage/manifest.h"
#include "storage/memtable.h"
#include "storage/read_trace.h"
#include "storage/segment/block_cache.h"
#include "storage/snapshot.h"
#include "storage/state.h"
#include "storage/wal_writer.h"

namespace zelkor::storage {

class MergingIterator;

// Whether `dir`, a directory without CURRENT, holds nothing but what a
// first open stopped part way leaves behind: nothing at all, LOCK, an empty
// WAL-000001.log, the empty MANIFEST-000001, or temporary files of that
// manifest or of CURRENT. Opening such a directory finishes the creation.
// False when the directory cannot be listed.
bool holds_an_unfinished_creation(const std::filesystem::path& dir);

class Db {
 public:
  // Opens (creating if needed) and recovers the directory `config.path`,
  // resolved once, here: made absolute against the working directory of
  // the moment, then with its links followed (resolved_directory); config()
  // holds that name, and the engine names every file by it from then on.
  // `on_locked`, when given, is called with it once the directory's lock is
  // held, before anything is read: what belongs to the directory's holder
  // can be read from then on, alongside the rest of the open.
  // Should the directory no longer stand at that name (moved or replaced
  // while open), nothing more is written by name (OpenedDirectory): flush,
  // compaction, checkpoint and snapshot fail with that Io error, writes go
  // on into the log, which moved with the directory, and the store reopens
  // at its new place with every acknowledged batch.
  static Result<std::unique_ptr<Db>> open(Config config,
                                          const std::function<void(const std::filesystem::path&)>& on_locked = {});
  // Releases the directory lock. Nothing is flushed: every acknowledged
  // batch is already in the log.
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Logs the batch as one frame under one new sequence number, fsyncs it,
  // applies it to the memtable and returns the number. Success means the
  // batch is durable and visible; a flush, checkpoint or compaction that the
  // write then runs and that fails does not undo that and is not reported
  // here (see background_failures()). A failed write applied nothing and
  // left no partial frame behind it in the log. While the compactor is
  // behind (a request pending and the level-0 bytes over
  // compaction_backpressure_bytes) the committed write waits for it to end
  // its busy period before returning; compaction errors never fail a write.
  // In group-commit mode the commit writer logs and applies the batch.
  Result<uint64_t> write(std::span<const Op> ops);
  // The same, but takes the ops: in per-write mode their keys and values
  // move into the memtable instead of being copied.
  Result<uint64_t> write(std::vector<Op>&& ops);

  // The newest live value of `key` (active memtable, frozen memtables newest
  // first, then segments newest first).
  Result<std::optional<Bytes>> get(BytesView key);
  // One answer per key in request order; duplicates are looked up once.
  Result<std::vector<std::optional<Bytes>>> get_many(std::span<const Bytes> keys);
  // Point reads of many keys in ascending order (the heads or the versions
  // of one type's objects), a batch at a time: each batch asks the
  // memtables per key under one hold of the state lock, as get_many does,
  // and each segment is walked forward by one SegmentSeeker kept across
  // batches instead of being probed per key. Keys below earlier ones are
  // answered correctly, only slower.
  class OrderedReader {
   public:
    // get_many's answers for `keys`: views into the reader, valid until
    // the next call.
    Result<std::span<const std::optional<BytesView>>> get(std::span<const BytesView> keys);
    Result<std::span<const std::optional<BytesView>>> get(std::span<const Bytes> keys) {
      views_.assign(keys.begin(), keys.end());
      return get(std::span<const BytesView>(views_));
    }

   private:
    friend class Db;
    explicit OrderedReader(Db& db) : db_(&db) {}

    Db* db_;
    std::shared_ptr<const SegmentSet> segments_;  // what the seekers walk
    std::vector<SegmentSeeker> seekers_;          // newest segment first
    Bytes arena_;                                 // the memtables' answers' bytes
    std::vector<std::optional<std::pair<size_t, size_t>>> spans_;
    std::vector<BlockBuffer> held_;               // the blocks the segments' answers lie in
    std::vector<std::optional<BytesView>> answers_;
    std::vector<size_t> pending_;
    std::vector<BytesView> views_;  // the Bytes overload's keys
  };
  OrderedReader ordered_reader() { return OrderedReader(*this); }

  // Every live pair under `prefix`, ascending by key.
  Result<std::vector<std::pair<Bytes, Bytes>>> scan(BytesView prefix);
  // The same pairs handed to `visit` one at a time as views, valid during
  // the call, without copying what the segments hold.
  Status scan_each(BytesView prefix, const std::function<void(BytesView key, BytesView value)>& visit);
  // The live pairs under `prefix` whose key is not below `start` and, when
  // `end` is given, below `end`; ascending by key. Memtables and segments
  // are entered at the first such key, so the keys before it cost nothing.
  Result<std::vector<std::pair<Bytes, Bytes>>> scan_range(BytesView prefix, BytesView start,
                                                          std::optional<BytesView> end);
  // The first `limit` live pairs under `prefix` whose key is not below
  // `start` (fewer when the range holds fewer), ascending by key. Reads
  // about as far as it returns, whatever lies after.
  Result<std::vector<std::pair<Bytes, Bytes>>> scan_first(BytesView prefix, BytesView start, size_t limit);
  // The live pair with the greatest key under `prefix` that is not above
  // `bound`: the pair scan(prefix) would list last among those not above
  // it, or nullopt. Each memtable and segment is entered at the bound and
  // walked down only past tombstones, reading one value, so the cost does
  // not grow with what the prefix holds below the answer. Like scan_first,
  // a walk down past many tombstones in the memtables is made in passes,
  // each of which takes the memtables and segments afresh.
  Result<std::optional<std::pair<Bytes, Bytes>>> predecessor(BytesView prefix, BytesView bound);

  // Writes every memtable into new segments and publishes them. Success
  // without writing anything when the memtables are empty. Takes flush_mu_,
  // then state_mu_ (never held while the segments are written).
  Status flush();

  // Called after every successful write: checks the compaction trigger and
  // wakes the compactor thread (or, without background compaction, compacts
  // on this thread).
  Status maybe_compact();

  // One full compaction on the calling thread when there are at least two
  // segments, else the all-zero report (compaction_run.h). Takes state_mu_
  // shared to capture and exclusively to publish, never during the merge.
  Result<CompactionReport> compact();

  // Writes a directory checkpoint of the current generation now (the
  // identity maps, counters and log chains), prunes the delta logs and older
  // checkpoints it covers and returns that generation. Holds state_mu_
  // exclusively throughout.
  Result<uint64_t> checkpoint_now();

  // Copies a consistent image of the database into `target` (absent or
  // empty), marker last (snapshot_db.cc). The capture holds state_mu_
  // exclusively (which keeps appends and log resets off) and pins the files
  // it lists; the copying runs without engine locks.
  Result<SnapshotSummary> snapshot_to(const std::filesystem::path& target);
  // Makes this database hold exactly the snapshot's pairs, through one
  // write batch (so a snapshot larger than one log frame allows is refused
  // by the write, and nothing changes). The snapshot is restored into a
  // temporary directory first, which is removed after success only.
  Result<RestoreSummary> restore_from_dir(const std::filesystem::path& snapshot);

  // A handle that writes through the commit writer; Invalid "writer handles
  // require DurabilityMode::GroupCommit" in the other modes.
  Result<CommitWriter> writer();

  // Every counter in one record (read_trace.h); counts itself in
  // stats_calls and stats_lock_wait_ns. Takes state_mu_ shared.
  DbStats stats_snapshot();
  // The sampled read traces so far (read_trace_period not 0).
  std::vector<ReadTraceRecord> read_traces() const { return traces_.records(); }

  const Config& config() const { return config_; }
  const std::shared_ptr<Stats>& stats() const { return stats_; }
  const std::shared_ptr<WriteStats>& write_stats() const { return write_stats_; }
  const DbCounters& counters() const { return counters_; }
  const std::shared_ptr<BlockCache>& block_cache() const { return cache_; }

  // Flushes, checkpoints and compactions that failed after the write that ran
  // them had committed, and the text of the last such failure. Each is also
  // written to standard error as it happens; what it left on disk (segments
  // no manifest names) is reported again by the next open.
  uint64_t background_failures() const { return background_failures_.load(); }
  std::string last_background_error() const;

  // Short views of the state, for callers that report on the engine.
  uint64_t generation() const;
  uint64_t next_sequence() const;
  size_t segment_count() const;
  size_t frozen_count() const;

  // Tests read the state through it (tests/storage/db_test_util.h).
  friend class DbTestAccess;

 private:
  explicit Db(Config config);

  // Runs `visit(merged)` over the merge of every source of the range, from
  // its first key, until the merge ends or a visit answers false; each visit
  // that answers true must move the merge on. With `copied_to`, each
  // memtable is copied no further than `memtable_keys` keys, and
  // `copied_to` gets the least of the last keys copied of those cut short:
  // the merge is exact up to that key and may miss versions after it.
  // Defined in db.cc, its only user.
  template <class Visit>
  Status merge_range(BytesView prefix, BytesView start, std::optional<BytesView> end, Visit&& visit,
                     size_t memtable_keys = SIZE_MAX, std::optional<Bytes>* copied_to = nullptr);

  // The reads themselves; get and get_many trace around them.
  Result<std::optional<Bytes>> get_untraced(BytesView key);
  Result<std::vector<std::optional<Bytes>>> get_many_untraced(std::span<const Bytes> keys);

  // REQUIRES: state_mu_ held exclusively (st is state_).
  Status apply_batch(State& st, uint64_t seq, std::span<const Op> ops);
  // `owned`, when not empty, is `ops` itself, writable: keys and values are
  // moved from it. Takes flush_mu_ (when it flushes) and state_mu_ itself.
  Result<uint64_t> write_ops(std::span<const Op> ops, std::span<Op> owned);
  // Appends and syncs through the log writer and counts it.
  // `one_shot_switch`: whether wal_fail_next applies (the per-write path;
  // the commit writer never consults it). REQUIRES: state_mu_ held
  // exclusively, so that frames go in sequence order.
  Status append_and_sync(BytesView frame, bool one_shot_switch);
  // Drops one pin of each name (a name pinned by two snapshots stays
  // pinned until both have dropped it). Takes state_mu_.
  void unpin(const std::vector<std::string>& names);
  // Takes background_mu_.
  void record_background_error(const FormatError& e);

  // Compaction scheduling and group commit (compactor_db.cc,
  // group_commit_db.cc).
  // A run's view of the engine; the run takes state_mu_ itself.
  CompactionContext compaction_context();
  // Takes state_mu_ shared.
  TriggerInputs trigger_inputs() const;
  // Called once by open, before the Db is shared.
  void start_compactor();
  void start_commit_writer();
  // After a committed write, with no lock held: waits while the compactor
  // is behind (back-pressure), whatever its runs' outcome.
  void hold_back_writer();
  bool compaction_pending() const;
  // On the commit writer's thread; takes flush_mu_ (when it flushes) and
  // state_mu_ itself.
  GroupOutcome commit_group(std::span<const CommitRequest> group);

  Config config_;
  std::unique_ptr<FileLock> lock_;  // the directory's LOCK, held while open
  // config_.path as found once the lock was held: every file written by
  // name after open is written only while it still stands there.
  std::optional<OpenedDirectory> directory_;
  std::shared_ptr<BlockCache> cache_;
  std::shared_ptr<Stats> stats_ = std::make_shared<Stats>();
  std::shared_ptr<WriteStats> write_stats_ = std::make_shared<WriteStats>();
  DbCounters counters_;

  // Serialises flushes.
  std::mutex flush_mu_;

  // Held by a write from its numbering until its batch is applied, with
  // state_mu_ taken only to number and to apply: readers go on while its
  // frame is synced. Whatever needs every logged batch applied (the
  // flush's cut of the log, a publish, the directory's checkpoint, a
  // snapshot's capture) and every change to the directory, which a write's
  // admission check reads before its frame is logged, holds it too.
  std::mutex append_mu_;
  mutable std::shared_mutex state_mu_;
  State state_;  // guarded by state_mu_

  // The log. Appends happen with append_mu_ held, or (group commits)
  // state_mu_ held exclusively; its length counts whole frames only.
  std::unique_ptr<LogWriter> log_;
  std::atomic<bool> wal_fail_next_{false};

  TraceState traces_;

  std::atomic<uint64_t> background_failures_{0};
  mutable std::mutex background_mu_;
  std::string last_background_error_;  // guarded by background_mu_

  // Started by open, stopped and joined by ~Db before anything they use
  // goes away.
  std::unique_ptr<Compactor> compactor_;
  std::unique_ptr<GroupCommitter> committer_;
};

}  // namespace zelkor::storage
