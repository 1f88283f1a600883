#pragma once
// The indexing worker: the thread that turns the writer's batches of
// documents into segments and hands each finished segment to the segment
// updater, and the status it shares with the writer.
//
// A worker fills one segment from consecutive batches until the segment
// writer's memory use reaches the budget less a margin, checked only
// between batches, so a batch never spans two segments; it ends when the
// channel is closed and drained. A worker that fails or throws kills the
// status it was started with, which makes the writer refuse documents.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "quarlen/common/error.h"
#include "quarlen/index/index.h"
#include "quarlen/indexer/channel.h"
#include "quarlen/indexer/delete_queue.h"
#include "quarlen/indexer/operation.h"
#include "quarlen/indexer/segment_updater.h"
#include "quarlen/indexer/segment_writer.h"

namespace zelkor::quarlen::indexer {

inline constexpr size_t kMemoryBudgetPerWorker = 15'000'000;
// A segment is flushed once its writer holds the budget less this much
// (after every batch when the budget is no larger than the margin).
inline constexpr size_t kFlushMargin = 1'000'000;

using BatchSender = Sender<AddBatch>;
using BatchReceiver = Receiver<AddBatch>;

// For tests: runs on the worker thread before each document is indexed; it
// may throw to stand for a worker that breaks.
using IndexingHook = std::function<void(const AddOperation&)>;

// Shared by the writer and its workers: alive until a worker started on it
// fails. Killing it drops its receiver, so a new worker can no longer be
// started on it.
class WriterStatus {
 public:
  explicit WriterStatus(BatchReceiver receiver) : receiver_(std::move(receiver)) {}

  bool is_alive() const { return alive_.load(std::memory_order_acquire); }
  // A clone of the receiver; none once killed.
  std::optional<BatchReceiver> operation_receiver() const {
    std::shared_lock lock(mu_);
    return receiver_;
  }
  void kill() {
    std::optional<BatchReceiver> dropped;  // released outside the lock
    std::unique_lock lock(mu_);
    alive_.store(false, std::memory_order_release);
    dropped.swap(receiver_);
  }

 private:
  std::atomic<bool> alive_{true};
  mutable std::shared_mutex mu_;
  std::optional<BatchReceiver> receiver_;  // guarded by mu_
};

// Kills its status when destroyed armed: a worker disarms it only when it
// ends normally.
class IndexWriterBomb {
 public:
  explicit IndexWriterBomb(std::shared_ptr<WriterStatus> status) : status_(std::move(status)) {}
  IndexWriterBomb(IndexWriterBomb&&) noexcept = default;
  IndexWriterBomb& operator=(IndexWriterBomb&&) = delete;
  ~IndexWriterBomb() {
    if (status_) status_->kill();
  }
  void defuse() { status_.reset(); }

 private:
  std::shared_ptr<WriterStatus> status_;
};

// A test hook that the writer and its workers share; replaceable at any time.
class SharedIndexingHook {
 public:
  void set(IndexingHook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::make_shared<const IndexingHook>(std::move(hook));
  }
  std::shared_ptr<const IndexingHook> get() const {
    std::lock_guard lock(mu_);
    return hook_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const IndexingHook> hook_;  // guarded by mu_
};

struct IndexingWorker {
  Index index;
  SegmentUpdater updater;
  BatchReceiver receiver;
  // Deletes before the first document of the next segment are skipped.
  DeleteCursor delete_cursor;
  size_t memory_budget = kMemoryBudgetPerWorker;
  std::shared_ptr<SharedIndexingHook> hook;
  // Whether filled segments are written out on threads of their own (two
  // at most) while the next one fills: the memory of three segments at
  // once. Segments still reach the updater in order, each the same.
  bool finish_behind = false;
  SegmentWriterOptions segment_options = {};  // of each segment writer

  // The thread's work: segments until the channel is closed and drained.
  // Errors end it: a segment that cannot be written, a delete that cannot
  // be applied, a refusal of the updater.
  [[nodiscard]] Result<void> run();

  // A segment whose files are written.
  struct Written {
    Segment segment;  // with its document count
    std::vector<Opstamp> doc_opstamps;
    DeleteCursor cursor;
  };

 private:
  // A segment whose documents are all in.
  struct Filled {
    SegmentWriter writer;
    Segment segment;
    DeleteCursor cursor;
  };
  // Indexes batches from `first` on into one new segment; none when the
  // updater was killed meanwhile.
  [[nodiscard]] Result<std::optional<Filled>> fill_segment(AddBatch first);
  // Writes the segment's files; any thread may run it.
  [[nodiscard]] static Result<Written> write_segment(Filled filled);
  // Applies the deletes the segment missed and hands it to the updater.
  [[nodiscard]] Result<void> hand_over(Written written);
};

// Runs the worker, turning an exception into ErrorInThread with its text
// (or "UNKNOWN"); disarms `bomb` only on success.
[[nodiscard]] Result<void> run_guarded(IndexingWorker& worker, IndexWriterBomb& bomb) noexcept;

}  // namespace zelkor::quarlen::indexer
