#pragma once
// SegmentUpdater: the write side's record of which segments make up an
// index. Segments finished by an indexing worker are added as uncommitted;
// a commit brings every segment's deletes up to its opstamp, makes them all
// committed, writes meta.json and collects unused files; merges are planned
// after every such step and run on a pool of merge threads.
//
// Threads. Every change of the registers, every meta.json write and every
// garbage collection runs as a task on one thread, "segment_updater", in
// the order the tasks were queued. Merges run on "merge_thread_0" .. N-1.
// Both pools are owned here: when the last copy of the handle goes (or at
// kill_and_join), the updater is killed, queued merges are skipped, running
// merges finish or cancel without writing meta.json, and every thread is
// joined before that call returns. No engine thread outlives the handle.
//
// Exceptions (std::bad_alloc included) never escape a job: a task that
// throws answers its waiter with the unanswered-task error, a merge that
// throws answers "Merge thread panicked: {}", and the thread takes its next
// job.
//
// Locks: the registers, the active meta, the merge policy and the merge
// inventory each have their own lock, never held together.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quarlen/common/error.h"
#include "quarlen/common/future_result.h"
#include "quarlen/index/index.h"
#include "quarlen/indexer/delete_queue.h"
#include "quarlen/indexer/merge_operation.h"
#include "quarlen/indexer/merge_policy.h"
#include "quarlen/indexer/segment_entry.h"
#include "quarlen/indexer/stamper.h"
#include "quarlen/schema/index_meta.h"

namespace zelkor::quarlen::indexer {

inline constexpr const char* kSegmentUpdaterKilled = "Segment updater killed";
inline constexpr const char* kUpdaterFutureLost = "A segment_updater future did not succeed. This should never happen.";

struct InnerSegmentUpdater;

// Called at the start of every merge job with the merge's sources, on the
// merge thread; for tests, to hold a merge back or make it throw.
using MergeHook = std::function<void(const std::vector<SegmentId>&)>;

class SegmentUpdater {
 public:
  // Reads meta.json (its segments become the committed register, each with
  // a copy of `delete_cursor`), starts the updater thread and
  // `num_merge_threads` merge threads, and reads meta.json again as the
  // active meta. Errors: the reading error unchanged; SystemError "Failed to
  // spawn segment updater thread" / "Failed to spawn segment merging
  // thread".
  static Result<SegmentUpdater> create(Index index, Stamper stamper, DeleteCursor delete_cursor,
                                       size_t num_merge_threads);

  // Queues the add-segment task: `entry` joins the uncommitted register
  // (replacing an entry of the same id), then merges are considered.
  // After the kill: settled SystemError "Segment updater killed".
  FutureResult<void> schedule_add_segment(SegmentEntry entry) const;
  // Queues the commit task; its result is `opstamp`. After the kill:
  // settled SystemError "Segment updater killed".
  FutureResult<Opstamp> schedule_commit(Opstamp opstamp, std::optional<std::string> payload) const;

  // The metadata last written (or read at creation).
  std::shared_ptr<const IndexMeta> load_meta() const;
  std::shared_ptr<const MergePolicy> get_merge_policy() const;

  // From now on nothing is scheduled, no meta.json is written and no queued
  // merge starts; tasks already queued still run. Never cleared.
  void mark_killed() const;
  bool is_killed() const;
  // mark_killed, then waits for the running merges and the queued tasks
  // and joins every thread of the updater. Idempotent; the last copy's
  // destruction calls it. REQUIRES: not called on an updater thread.
  void kill_and_join() const;

  // Blocks until no merge is planned or running (merges that the end of a
  // merge plans are waited for as well).
  void wait_merging_threads() const;

  // Starts a merge of `operation`'s sources, all committed or all
  // uncommitted; otherwise a settled InvalidArgument "Merge operation sent
  // for segments that are not all uncommitted or committed.". The result
  // is the new segment's meta, or none when nothing was left alive.
  FutureResult<std::optional<SegmentMeta>> start_merge(MergeOperation operation) const;

  // The living files: every live segment meta's files and "meta.json".
  std::set<std::string> list_files() const;
  // The live merge operations.
  const MergeOperationInventory& merge_operations() const;
  // The metas of the registers at the moment of the call, register order.
  std::vector<SegmentMeta> committed_metas() const;
  std::vector<SegmentMeta> uncommitted_metas() const;

  // For tests: the policy of later considerations of merges (a throwing
  // one shows how a failing task answers).
  void set_merge_policy(std::shared_ptr<const MergePolicy> policy) const;
  // For tests: runs `hook` at the start of every later merge job. The hook
  // must not hold a copy of this handle, or the threads are never joined.
  void set_merge_hook(MergeHook hook) const;

 private:
  struct Owner;
  explicit SegmentUpdater(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<Owner> owner_;
};

}  // namespace zelkor::quarlen::indexer
