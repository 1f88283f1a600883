/*
 * Keeps the uncommitted and committed segments of an index and, once set up, changes them only in
 * tasks on a single updater thread, while merges run on a pool of their own. A new segment enters
 * the uncommitted register; a commit applies deletes to every segment, moves them all to the
 * committed register and saves the metas. After such a change the merge policy is asked for
 * candidates. Each merge writes its segment on a merge thread, then waits for an updater task that
 * swaps the sources for the result. A kill flag turns away new tasks, and shutdown joins the merge
 * pool before the updater pool.
 */
#include "quarlen/indexer/segment_updater.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "quarlen/common/log.h"
#include "quarlen/index/executor.h"
#include "quarlen/index/metas.h"
#include "quarlen/index/segment.h"
#include "quarlen/indexer/deletes.h"
#include "quarlen/indexer/garbage_collection.h"
#include "quarlen/indexer/log_merge_policy.h"
#include "quarlen/indexer/merger.h"
#include "quarlen/indexer/segment_serializer.h"

namespace zelkor::quarlen::indexer {
namespace {

constexpr std::string_view kTarget = "quarlen::indexer::segment_updater";
constexpr const char* kMergeFutureLost = "Merge operation failed.";

// Keyed once per process, so that nothing comes to rely on register order.
struct SegmentIdHash {
  size_t operator()(const SegmentId& id) const {
    // A function-local static is set on the first call, even when several threads arrive at once,
    // and keeps its value. A key that changed later would make lookups in existing registers miss.
    static const uint64_t key = std::random_device{}() | (uint64_t{std::random_device{}()} << 32);
    uint64_t h = key;
    for (uint8_t b : id.bytes()) h = (h ^ b) * 0x100000001b3ULL;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

// Segment id -> entry; iteration order ("register order") is unspecified.
using SegmentRegister = std::unordered_map<SegmentId, SegmentEntry, SegmentIdHash>;

bool holds_all(const SegmentRegister& reg, const std::vector<SegmentId>& ids) {
  // An empty register never matches, but an empty id list matches any register that has entries.
  // start_merge catches that case by finding no sources.
  if (reg.empty()) return false;
  return std::all_of(ids.begin(), ids.end(), [&](const SegmentId& id) { return reg.contains(id); });
}

// Reads the register without locking, so callers hold registers_mu; the same goes for metas_of and
// ids_of.
std::vector<SegmentMeta> mergeable_metas(const SegmentRegister& reg, const std::set<SegmentId>& in_merge) {
  std::vector<SegmentMeta> metas;
  for (const auto& [id, entry] : reg) {
    if (!in_merge.contains(id)) metas.push_back(entry.meta());
  }
  return metas;
}

std::vector<SegmentMeta> metas_of(const SegmentRegister& reg) { return mergeable_metas(reg, {}); }

// [Seg("1a2b3c4d"), ...]
template <class Range>
std::string debug_ids(const Range& ids) {
  std::string text = "[";
  // The opening bracket counts as one character, so the separator is left out before the first id
  // only.
  for (const SegmentId& id : ids) text += (text.size() > 1 ? ", " : "") + id.debug();
  return text + "]";
}

std::vector<SegmentId> ids_of(const SegmentRegister& reg) {
  std::vector<SegmentId> ids;
  for (const auto& [id, entry] : reg) ids.push_back(id);
  return ids;
}

// A lone segment without deletes is never rewritten on its own.
void drop_lone_clean_segment(std::vector<SegmentMeta>& metas) {
  if (metas.size() == 1 && metas[0].num_deleted_docs() == 0) metas.clear();
}

}  // namespace

// State shared by the handles, the updater tasks and the merge jobs. Jobs hold a shared pointer to
// it, so it outlives each of them. The locks are taken for short copies or swaps and are not held
// while segments are merged or metas are written.
struct InnerSegmentUpdater : std::enable_shared_from_this<InnerSegmentUpdater> {
  InnerSegmentUpdater(Index idx, Stamper s) : index(std::move(idx)), stamper(std::move(s)) {}
  // Joins while the other members still exist for the jobs to use. After an Owner has joined, both
  // pools are already null and this does nothing.
  ~InnerSegmentUpdater() { join_pools(); }

  template <class T, class F>
  FutureResult<T> schedule_task(F task);
  Result<void> add_segment_task(SegmentEntry entry);
  Result<Opstamp> commit_task(Opstamp opstamp, std::optional<std::string> payload);
  Result<void> save_metas(Opstamp opstamp, std::optional<std::string> payload);
  void consider_merge_options();
  FutureResult<std::optional<SegmentMeta>> start_merge(MergeOperation operation);
  void merge_job(std::vector<SegmentEntry> sources, const MergeOperation& operation,
                 FutureResult<std::optional<SegmentMeta>>::Sender sender);
  Result<std::optional<SegmentEntry>> merge(std::vector<SegmentEntry>& sources, Opstamp target);
  Result<std::optional<SegmentMeta>> end_merge(const MergeOperation& operation, std::optional<SegmentEntry> entry);
  Result<void> end_merge_task(const MergeOperation& operation, std::optional<SegmentEntry> entry);

  std::shared_ptr<const IndexMeta> load_meta() const {
    std::shared_lock lock(active_mu);
    return active_meta;
  }
  std::shared_ptr<const MergePolicy> get_merge_policy() const {
    std::shared_lock lock(policy_mu);
    return merge_policy;
  }
  // False when the pool is already gone (the updater was killed and
  // joined); the job is then dropped unrun.
  bool submit(std::unique_ptr<ThreadPool> InnerSegmentUpdater::*pool, std::function<void()> job) {
    // Held through the submit, so that join_pools cannot take the pool between the check and its
    // use.
    std::lock_guard lock(pools_mu);
    if (!(this->*pool)) return false;
    (this->*pool)->submit(std::move(job));
    return true;
  }
  void kill_and_join() {
    // The flag goes up before the join, so merges still in the queue end with an error instead of
    // running while the pool drains.
    killed.store(true, std::memory_order_release);
    join_pools();
  }
  // Merges first: a running merge waits for its end-of-merge task on the
  // updater thread, which must still be there.
  void join_pools() {
    // A second caller waits here until the first has finished joining, rather than finding null
    // pools and returning while threads still run.
    std::lock_guard join_lock(join_mu);
    for (auto pool : {&InnerSegmentUpdater::merge_pool, &InnerSegmentUpdater::updater_pool}) {
      std::unique_ptr<ThreadPool> taken;
      {
        std::lock_guard lock(pools_mu);
        // Only the move happens under pools_mu. Jobs that are still draining call submit, which
        // locks the same mutex, so joining them with it held would deadlock.
        taken = std::move(this->*pool);
      }
      taken.reset();  // runs what is queued, then joins
    }
  }

  const Index index;
  const Stamper stamper;
  const MergeOperationInventory merge_operations;
  std::atomic<bool> killed{false};

  OpenedSegments opened_for_commits;  // used by commit_task alone, on the updater thread

  mutable std::shared_mutex active_mu;
  // Replaced as a whole and not edited in place, so a snapshot from load_meta stays consistent
  // while a later save swaps in another.
  std::shared_ptr<const IndexMeta> active_meta;  // guarded by active_mu

  mutable std::shared_mutex registers_mu;
  SegmentRegister uncommitted;  // guarded by registers_mu
  SegmentRegister committed;    // guarded by registers_mu

  mutable std::shared_mutex policy_mu;
  std::shared_ptr<const MergePolicy> merge_policy = std::make_shared<LogMergePolicy>();  // guarded by policy_mu

  std::mutex hook_mu;
  MergeHook merge_hook;  // guarded by hook_mu

  std::mutex join_mu;  // one joiner at a time; taken before pools_mu
  std::mutex pools_mu;
  std::unique_ptr<ThreadPool> updater_pool;  // guarded by pools_mu
  std::unique_ptr<ThreadPool> merge_pool;    // guarded by pools_mu
};

// Joins the threads when the last handle goes. Tasks and merge jobs hold
// the inner state only, never an Owner, so this never runs on a thread of
// its own pools.
struct SegmentUpdater::Owner {
  explicit Owner(std::shared_ptr<InnerSegmentUpdater> i) : inner(std::move(i)) {}
  ~Owner() { inner->kill_and_join(); }
  std::shared_ptr<InnerSegmentUpdater> inner;
};

template <class T, class F>
FutureResult<T> InnerSegmentUpdater::schedule_task(F task) {
  // An early answer for a killed updater. The pool can still disappear after this check, which is
  // why the result of submit is tested as well.
  if (killed.load(std::memory_order_acquire)) {
    return FutureResult<T>::failed(QuarlenError::system_error(kSegmentUpdaterKilled));
  }
  auto [future, sender] = FutureResult<T>::create(kUpdaterFutureLost);
  // The job becomes a std::function, which must be copyable. Behind a shared pointer the sender is
  // not copied along with it.
  auto shared_sender = std::make_shared<typename FutureResult<T>::Sender>(std::move(sender));
  // A task that throws leaves its sender unsent, which answers the waiter
  // with the lost-future text; the thread goes on with the next task.
  auto job = [self = shared_from_this(), shared_sender, task = std::move(task)]() mutable {
    fulfil_with<T>(std::move(*shared_sender), [&] { return task(*self); });
  };
  if (!submit(&InnerSegmentUpdater::updater_pool, std::move(job))) {
    return FutureResult<T>::failed(QuarlenError::system_error(kSegmentUpdaterKilled));
  }
  return std::move(future);
}

Result<void> InnerSegmentUpdater::add_segment_task(SegmentEntry entry) {
  {
    std::unique_lock lock(registers_mu);
    uncommitted.insert_or_assign(entry.segment_id(), std::move(entry));
  }
  // The block above has released registers_mu by now; consider_merge_options locks it again, which
  // the same thread must not do while holding it.
  consider_merge_options();
  return {};
}

// Works on copies of the entries, so an error while advancing deletes leaves both registers as
// they were. No other task can change the registers between the copy and the swap, since all of
// them run on this one thread.
Result<Opstamp> InnerSegmentUpdater::commit_task(Opstamp opstamp, std::optional<std::string> payload) {
  std::vector<SegmentEntry> entries;
  {
    std::shared_lock lock(registers_mu);
    for (const auto& [id, entry] : uncommitted) entries.push_back(entry);
    for (const auto& [id, entry] : committed) entries.push_back(entry);
  }
  // The registers change only once every segment's deletes are on disk.
  std::set<SegmentId> ids;
  for (SegmentEntry& entry : entries) {
    ids.insert(entry.segment_id());
    ZK_CHECK(advance_deletes(index.segment(entry.meta()), entry, opstamp, &opened_for_commits));
  }
  // Lets go of what was kept open for segments that are no longer registered, such as the sources
  // of a merge that has ended since the last commit.
  opened_for_commits.keep_only(ids);
  {
    // One exclusive lock covers both the clearing and the refill, so no reader sees the registers
    // empty or half filled.
    std::unique_lock lock(registers_mu);
    uncommitted.clear();
    committed.clear();
    for (SegmentEntry& entry : entries) committed.insert_or_assign(entry.segment_id(), std::move(entry));
  }
  // The save comes before the collection, and a failed save returns here with no file collected.
  // The collection's own result is ignored, so its failure does not fail the commit.
  ZK_CHECK(save_metas(opstamp, std::move(payload)));
  (void)garbage_collect_files(index);
  consider_merge_options();
  return opstamp;
}

Result<void> InnerSegmentUpdater::save_metas(Opstamp opstamp, std::optional<std::string> payload) {
  // After a kill nothing is written, the active meta stays as it was and the caller gets success.
  if (killed.load(std::memory_order_acquire)) return {};
  std::vector<SegmentMeta> metas;
  {
    std::unique_lock lock(registers_mu);
    // Segments without a live document leave the register itself, not just the saved list, hence
    // the exclusive lock. A segment with max_doc 100 and 100 deleted documents goes here.
    std::erase_if(committed, [](const auto& item) { return item.second.meta().num_docs() == 0; });
    metas = metas_of(committed);
  }
  // Largest first, counting deleted documents too: sizes 10, 500 and 200 are saved as 500, 200,
  // 10. Segments of equal size stay in register order, which is unspecified.
  std::stable_sort(metas.begin(), metas.end(),
                   [](const SegmentMeta& a, const SegmentMeta& b) { return a.max_doc() > b.max_doc(); });
  auto meta = std::make_shared<IndexMeta>(
      IndexMeta{index.settings(), std::move(metas), index.schema(), opstamp, std::move(payload)});
  log(LogLevel::Info, kTarget, "save metas");
  ZK_CHECK(quarlen::save_metas(*meta, index.directory()));
  // Reached only after the write succeeded, so load_meta does not return a meta that failed to
  // save.
  std::unique_lock lock(active_mu);
  active_meta = std::move(meta);
  return {};
}

void InnerSegmentUpdater::consider_merge_options() {
  // Segments already in a merge are withheld from the policy, so it does not offer them for a
  // second one.
  const std::set<SegmentId> in_merge = merge_operations.segment_ids_in_merge();
  std::vector<SegmentMeta> committed_metas, uncommitted_metas;
  {
    std::shared_lock lock(registers_mu);
    // The two registers are offered to the policy separately, because a merge must find all its
    // sources in one register.
    committed_metas = mergeable_metas(committed, in_merge);
    uncommitted_metas = mergeable_metas(uncommitted, in_merge);
  }
  drop_lone_clean_segment(committed_metas);
  drop_lone_clean_segment(uncommitted_metas);
  const std::shared_ptr<const MergePolicy> policy = get_merge_policy();

  // Taken at every consideration, merge or not.
  const Opstamp current_opstamp = stamper.stamp();
  std::vector<MergeOperation> operations;
  for (MergeCandidate& c : policy->compute_merge_candidates(uncommitted_metas)) {
    operations.emplace_back(merge_operations, current_opstamp, std::move(c.segment_ids));
  }
  // Merges of committed segments apply deletes only up to the last commit, since their result is
  // saved to meta.json at once and a later delete would become visible before its own commit. With
  // a commit at 100 and a delete stamped 105, a committed merge targets 100 and leaves that delete
  // pending, while an uncommitted merge with a fresh stamp of 110 applies it.
  const Opstamp commit_opstamp = load_meta()->opstamp;
  for (MergeCandidate& c : policy->compute_merge_candidates(committed_metas)) {
    operations.emplace_back(merge_operations, commit_opstamp, std::move(c.segment_ids));
  }
  // Nobody waits for these merges; one that cannot start has said why.
  for (MergeOperation& operation : operations) (void)start_merge(std::move(operation));
}

FutureResult<std::optional<SegmentMeta>> InnerSegmentUpdater::start_merge(MergeOperation operation) {
  using Future = FutureResult<std::optional<SegmentMeta>>;
  // Not to be used once the operation has moved into the job below, as it may refer into it.
  const std::vector<SegmentId>& ids = operation.segment_ids();
  std::vector<SegmentEntry> sources;
  {
    std::shared_lock lock(registers_mu);
    const SegmentRegister* reg = holds_all(uncommitted, ids) ? &uncommitted
                                 : holds_all(committed, ids) ? &committed
                                                             : nullptr;
    if (reg != nullptr) {
      // Copies, so the merge advances its own cursors and metas while commits go on changing the
      // registered entries.
      for (const SegmentId& id : ids) sources.push_back(reg->at(id));
    }
  }
  // Empty when the ids are spread over both registers, when one of them is unknown, or when no ids
  // were given.
  if (sources.empty()) {
    QuarlenError error = QuarlenError::invalid_argument(
        "Merge operation sent for segments that are not all uncommitted or committed.");
    log(LogLevel::Warn, kTarget, "Starting the merge failed for the following reason. This is not fatal. {}",
        error.to_string());
    return Future::failed(std::move(error));
  }
  log(LogLevel::Info, kTarget, "Starting merge  - {}", debug_ids(ids));
  auto [future, sender] = Future::create(kMergeFutureLost);
  auto shared_sender = std::make_shared<Future::Sender>(std::move(sender));
  // The job owns the operation until it has run, and with it the ids that the log lines and the
  // end of the merge need.
  auto job = [self = shared_from_this(), sources = std::move(sources), operation = std::move(operation),
              shared_sender]() mutable {
    self->merge_job(std::move(sources), operation, std::move(*shared_sender));
  };
  if (!submit(&InnerSegmentUpdater::merge_pool, std::move(job))) {
    return Future::failed(QuarlenError::system_error(kSegmentUpdaterKilled));
  }
  return std::move(future);
}

void InnerSegmentUpdater::merge_job(std::vector<SegmentEntry> sources, const MergeOperation& operation,
                                    FutureResult<std::optional<SegmentMeta>>::Sender sender) {
  // A placeholder that every path below overwrites. The single send at the end then answers the
  // waiter after success, error or exception alike.
  Result<std::optional<SegmentMeta>> result = std::nullopt;
  // Exceptions stop here, bad_alloc included: the merge answers, and this
  // thread takes the next merge.
  try {
    MergeHook hook;
    {
      std::lock_guard lock(hook_mu);
      // Copied under the lock and called outside it, so a hook that blocks does not hold up
      // set_merge_hook.
      hook = merge_hook;
    }
    if (hook) hook(operation.segment_ids());
    // A merge queued when the writer went is not started at all.
    auto merged = killed.load(std::memory_order_acquire)
                      ? Result<std::optional<SegmentEntry>>(
                            std::unexpected(QuarlenError::system_error(kSegmentUpdaterKilled)))
                      : merge(sources, operation.target_opstamp());
    // Let go of the sources before the end of the merge, so that its
    // collection removes their files.
    sources.clear();
    if (!merged) {
      log(LogLevel::Warn, kTarget, "Merge of {} was cancelled: {}", debug_ids(operation.segment_ids()),
          merged.error().debug());
      result = std::unexpected(std::move(merged.error()));
    } else {
      // Blocks this merge thread until the updater thread has put the result in place.
      result = end_merge(operation, std::move(*merged));
    }
  } catch (const std::exception& e) {
    result = std::unexpected(QuarlenError::system_error(fmt::format("Merge thread panicked: {}", e.what())));
  } catch (...) {
    result = std::unexpected(QuarlenError::system_error("Merge thread panicked: UNKNOWN"));
  }
  sender.send(std::move(result));
}

// Produces the merged segment without touching the registers. None means the sources had no live
// document; no files are written, and the end of the merge merely removes the sources.
Result<std::optional<SegmentEntry>> InnerSegmentUpdater::merge(std::vector<SegmentEntry>& sources, Opstamp target) {
  uint64_t live = 0;
  // Counts from the metas as they stand, before the deletes below are advanced. Two sources of 50
  // documents with 50 deleted in each add up to 0 and end the merge here.
  for (const SegmentEntry& source : sources) live += source.meta().num_docs();
  if (live == 0) return std::nullopt;

  // Tracked from here on, so a collection meanwhile keeps what it writes.
  const Segment merged_segment = index.new_segment();
  for (SegmentEntry& source : sources) ZK_CHECK(advance_deletes(index.segment(source.meta()), source, target));
  // All sources have been advanced to the same target, so the first one's cursor serves the merged
  // segment as well. The live count above zero guarantees that there is a first one.
  DeleteCursor cursor = sources.front().delete_cursor();

  std::vector<Segment> segments;
  // Built after the deletes were advanced, from the entries' current metas; segments made earlier
  // would show the merger the older delete state.
  for (const SegmentEntry& source : sources) segments.push_back(index.segment(source.meta()));
  const IndexMerger merger = ZK_TRY(IndexMerger::open_with_custom_alive_set(index.schema(), segments, {}));
  SegmentSerializer serializer = ZK_TRY(SegmentSerializer::for_segment(merged_segment));
  const uint32_t num_docs = ZK_TRY(merger.write(std::move(serializer)));
  // The merger left deleted documents out and renumbered the rest, so the new entry starts with no
  // alive bitset and max_doc equal to the number of documents written.
  return SegmentEntry(merged_segment.meta().with_max_doc(num_docs), std::move(cursor), std::nullopt);
}

Result<std::optional<SegmentMeta>> InnerSegmentUpdater::end_merge(const MergeOperation& operation,
                                                                  std::optional<SegmentEntry> entry) {
  std::optional<SegmentMeta> merged_meta;
  // Copied now because the entry moves into the task below.
  if (entry) merged_meta = entry->meta();
  if (killed.load(std::memory_order_acquire)) return std::unexpected(QuarlenError::system_error(kSegmentUpdaterKilled));
  auto done = schedule_task<void>([operation, entry = std::move(entry)](InnerSegmentUpdater& self) mutable {
    return self.end_merge_task(operation, std::move(entry));
  });
  // Must not be reached on the updater thread, which would then wait for a task queued behind
  // itself.
  ZK_CHECK(std::move(done).wait());
  return merged_meta;
}

Result<void> InnerSegmentUpdater::end_merge_task(const MergeOperation& operation, std::optional<SegmentEntry> entry) {
  const std::vector<SegmentId>& ids = operation.segment_ids();
  log(LogLevel::Info, kTarget, "End merge {}", entry ? fmt::format("Some({})", entry->meta().inner().debug()) : "None");
  if (entry) {
    // Deletes that a commit covered while the merge ran.
    const Opstamp last_commit = load_meta()->opstamp;
    // With a last commit at 200, a pending delete stamped 150 was committed while the merge ran
    // and has to be applied now. One stamped 230 is left for the next commit, and null means that
    // nothing is pending.
    const DeleteOperation* pending = entry->delete_cursor().get();
    if (pending != nullptr && pending->opstamp < last_commit) {
      auto advanced = advance_deletes(index.segment(entry->meta()), *entry, last_commit);
      if (!advanced) {
        log(LogLevel::Error, kTarget, "Merge of {} was cancelled (advancing deletes failed): {}", debug_ids(ids),
            advanced.error().debug());
        // The registers have not been touched yet, so the index goes on with the unmerged sources.
        return advanced;
      }
    }
  }
  std::shared_ptr<const IndexMeta> previous = load_meta();
  bool into_committed = false;
  {
    std::unique_lock lock(registers_mu);
    SegmentRegister* reg = nullptr;
    // Looked up again rather than remembered from the start of the merge: a commit in the meantime
    // moves uncommitted sources to the committed register, and the result has to follow them.
    if (holds_all(uncommitted, ids)) {
      reg = &uncommitted;
    } else if (holds_all(committed, ids)) {
      reg = &committed;
      into_committed = true;
    } else {
      log(LogLevel::Warn, kTarget, "segment_ids: {}, committed_ids: {}, uncommitted_ids {}", debug_ids(ids),
          debug_ids(ids_of(committed)), debug_ids(ids_of(uncommitted)));
      log(LogLevel::Warn, kTarget, "couldn't find segment in SegmentManager");
      return std::unexpected(QuarlenError::invalid_argument(
          "The segments that were merged could not be found in the SegmentManager. This is not necessarily a bug, "
          "and can happen after a rollback for instance."));
    }
    // Sources out and result in under one exclusive lock, so readers never see both or neither.
    // Without an entry the sources simply go.
    for (const SegmentId& id : ids) reg->erase(id);
    if (entry) reg->insert_or_assign(entry->segment_id(), std::move(*entry));
  }
  // The commit point stays; meta.json now names the merged segment.
  if (into_committed) ZK_CHECK(save_metas(previous->opstamp, previous->payload));
  // The merged segment may itself be a candidate for a further merge now.
  consider_merge_options();
  // The old meta still names the sources. It is dropped before the collection for the same reason
  // that merge_job clears its entries.
  previous.reset();
  (void)garbage_collect_files(index);
  return {};
}

Result<SegmentUpdater> SegmentUpdater::create(Index index, Stamper stamper, DeleteCursor delete_cursor,
                                              size_t num_merge_threads) {
  const IndexMeta meta = ZK_TRY(index.load_metas());
  auto inner = std::make_shared<InnerSegmentUpdater>(std::move(index), std::move(stamper));
  for (const SegmentMeta& segment : meta.segments) {
    // Filled without a lock, as no pool has started yet. Each entry gets its own copy of the
    // cursor and so moves through the deletes independently.
    inner->committed.insert_or_assign(segment.id(), SegmentEntry(segment, delete_cursor, std::nullopt));
  }
  // One name makes one thread. Tasks therefore run one at a time, which the commit and the end of
  // a merge rely on between their separate locks.
  const std::string updater_name = "segment_updater";
  auto updater_pool = ThreadPool::start_named(std::span(&updater_name, 1));
  if (!updater_pool) return std::unexpected(QuarlenError::system_error("Failed to spawn segment updater thread"));
  inner->updater_pool = std::move(*updater_pool);
  // A pool without a thread would leave every merge queued for good.
  auto merge_pool = ThreadPool::start(num_merge_threads, "merge_thread_");
  if (!merge_pool || num_merge_threads == 0) {
    return std::unexpected(QuarlenError::system_error("Failed to spawn segment merging thread"));
  }
  inner->merge_pool = std::move(*merge_pool);
  inner->active_meta = std::make_shared<const IndexMeta>(ZK_TRY(inner->index.load_metas()));
  // The Owner comes last. An error return above destroys the inner state directly, and its
  // destructor joins whichever pool had started.
  return SegmentUpdater(std::make_shared<Owner>(std::move(inner)));
}

FutureResult<void> SegmentUpdater::schedule_add_segment(SegmentEntry entry) const {
  return owner_->inner->schedule_task<void>(
      [entry = std::move(entry)](InnerSegmentUpdater& self) mutable { return self.add_segment_task(std::move(entry)); });
}

FutureResult<Opstamp> SegmentUpdater::schedule_commit(Opstamp opstamp, std::optional<std::string> payload) const {
  return owner_->inner->schedule_task<Opstamp>([opstamp, payload = std::move(payload)](InnerSegmentUpdater& self) {
    return self.commit_task(opstamp, payload);
  });
}

std::shared_ptr<const IndexMeta> SegmentUpdater::load_meta() const { return owner_->inner->load_meta(); }

std::shared_ptr<const MergePolicy> SegmentUpdater::get_merge_policy() const {
  return owner_->inner->get_merge_policy();
}

// Raises the flag without joining: new tasks are refused, while the threads stay until
// kill_and_join or the last handle goes.
void SegmentUpdater::mark_killed() const { owner_->inner->killed.store(true, std::memory_order_release); }

bool SegmentUpdater::is_killed() const { return owner_->inner->killed.load(std::memory_order_acquire); }

void SegmentUpdater::kill_and_join() const { owner_->inner->kill_and_join(); }

// Returns once no merge operation is left, counting follow-up merges that a finished one has
// started.
void SegmentUpdater::wait_merging_threads() const { owner_->inner->merge_operations.wait_until_empty(); }

FutureResult<std::optional<SegmentMeta>> SegmentUpdater::start_merge(MergeOperation operation) const {
  return owner_->inner->start_merge(std::move(operation));
}

std::set<std::string> SegmentUpdater::list_files() const { return indexer::list_files(owner_->inner->index.inventory()); }

// The reference points into the shared state and is valid only while a handle keeps that alive.
const MergeOperationInventory& SegmentUpdater::merge_operations() const { return owner_->inner->merge_operations; }

std::vector<SegmentMeta> SegmentUpdater::committed_metas() const {
  std::shared_lock lock(owner_->inner->registers_mu);
  // Nothing is filtered out, so segments being merged at the moment are listed too, in register
  // order.
  return metas_of(owner_->inner->committed);
}

std::vector<SegmentMeta> SegmentUpdater::uncommitted_metas() const {
  std::shared_lock lock(owner_->inner->registers_mu);
  return metas_of(owner_->inner->uncommitted);
}

void SegmentUpdater::set_merge_policy(std::shared_ptr<const MergePolicy> policy) const {
  std::unique_lock lock(owner_->inner->policy_mu);
  // Takes effect at the next consideration; one already under way keeps the policy it fetched. The
  // pointer must not be null, since consider_merge_options calls through it unchecked.
  owner_->inner->merge_policy = std::move(policy);
}

void SegmentUpdater::set_merge_hook(MergeHook hook) const {
  std::lock_guard lock(owner_->inner->hook_mu);
  // An empty hook turns the call off. A merge that has already copied the earlier hook still runs
  // that one.
  owner_->inner->merge_hook = std::move(hook);
}

}  // namespace zelkor::quarlen::indexer
