#include "quarlen/indexer/indexing_worker.h"

#include <exception>
#include <memory>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "quarlen/common/log.h"
#include "quarlen/common/named_thread.h"
#include "quarlen/indexer/deletes.h"
#include "quarlen/indexer/segment_writer.h"

namespace zelkor::quarlen::indexer {
namespace {

constexpr std::string_view kWorkerLogTarget = "quarlen::indexer::index_writer";

// The next batch holding an operation; none once the channel is closed
// and drained.
std::optional<AddBatch> next_batch(const BatchReceiver& receiver) {
  for (;;) {
    std::optional<AddBatch> batch = receiver.recv();
    if (!batch || !batch->empty()) return batch;
  }
}

// The thread that finishes the segment before the one filling. Joined by
// `join` or, when the worker ends early, by the destructor.
class BehindSegment {
 public:
  BehindSegment() = default;
  BehindSegment(const BehindSegment&) = delete;
  BehindSegment& operator=(const BehindSegment&) = delete;
  ~BehindSegment() { (void)join(); }

  template <class F>
  Result<void> start(F&& finish) {
    outcome_ = std::make_shared<std::optional<Result<void>>>();
    auto thread = spawn_named_thread("thrd-quarlen-finish", [finish = std::forward<F>(finish), outcome = outcome_]() mutable {
      try {
        outcome->emplace(finish());
      } catch (const std::exception& e) {
        outcome->emplace(std::unexpected(QuarlenError::ErrorInThread{e.what()}));
      } catch (...) {
        outcome->emplace(std::unexpected(QuarlenError::ErrorInThread{"UNKNOWN"}));
      }
    });
    if (!thread) return std::unexpected(QuarlenError(thread.error()));
    thread_ = std::move(*thread);
    return {};
  }
  // The last started finish's outcome, once it has ended.
  Result<void> join() {
    if (!thread_.joinable()) return {};
    thread_.join();
    return std::move(**outcome_);
  }

 private:
  std::thread thread_;
  std::shared_ptr<std::optional<Result<void>>> outcome_;
};

}  // namespace

Result<void> IndexingWorker::run() {
  BehindSegment behind;
  while (std::optional<AddBatch> first = next_batch(receiver)) {
    std::optional<Filled> filled = ZK_TRY(fill_segment(std::move(*first)));
    if (!filled) continue;
    if (!finish_behind) {
      ZK_TRY(finish_segment(std::move(*filled)));
      continue;
    }
    ZK_TRY(behind.join());
    auto shared = std::make_shared<Filled>(std::move(*filled));
    ZK_TRY(behind.start([this, shared] { return finish_segment(std::move(*shared)); }));
  }
  return behind.join();
}

Result<std::optional<IndexingWorker::Filled>> IndexingWorker::fill_segment(AddBatch first) {
  // Deletes older than every document of this segment cannot touch it.
  delete_cursor.skip_to(first.front().opstamp);
  Segment segment = index.new_segment();
  SegmentWriter writer = ZK_TRY(SegmentWriter::for_segment(memory_budget, segment, read_ahead));
  // A budget at or below the margin flushes after every batch: subtracting
  // would wrap round and never flush at all.
  const size_t flush_at = memory_budget > kFlushMargin ? memory_budget - kFlushMargin : 0;
  std::optional<AddBatch> batch = std::move(first);
  while (batch) {
    std::shared_ptr<const IndexingHook> test_hook = hook ? hook->get() : nullptr;
    for (const AddOperation& op : *batch) {
      if (test_hook && *test_hook) (*test_hook)(op);
      ZK_TRY(writer.add_document(op.opstamp, op.document));
    }
    if (writer.mem_usage() >= flush_at) {
      log(LogLevel::Info, kWorkerLogTarget, "Buffer limit reached, flushing segment with maxdoc={}.", writer.max_doc());
      break;
    }
    batch = next_batch(receiver);
  }
  // The writer is going away: what was not committed is discarded.
  if (updater.is_killed()) return std::nullopt;
  return Filled{std::move(writer), std::move(segment), delete_cursor};
}

Result<void> IndexingWorker::finish_segment(Filled filled) {
  // Behind the worker, the writer may have gone meanwhile.
  if (updater.is_killed()) return {};
  const uint32_t max_doc = filled.writer.max_doc();
  std::vector<Opstamp> doc_opstamps = ZK_TRY(std::move(filled.writer).finalize());
  Segment full = filled.segment.with_max_doc(max_doc);
  DeleteCursor cursor = filled.cursor;
  std::optional<BitSet> alive = ZK_TRY(apply_deletes(full, cursor, doc_opstamps));
  return updater.schedule_add_segment(SegmentEntry(full.meta(), std::move(cursor), std::move(alive))).wait();
}

Result<void> run_guarded(IndexingWorker& worker, IndexWriterBomb& bomb) noexcept {
  Result<void> outcome;
  try {
    outcome = worker.run();
  } catch (const std::exception& e) {
    outcome = std::unexpected(QuarlenError::ErrorInThread{e.what()});
  } catch (...) {
    outcome = std::unexpected(QuarlenError::ErrorInThread{"UNKNOWN"});
  }
  if (outcome) bomb.defuse();
  return outcome;
}

}  // namespace zelkor::quarlen::indexer
