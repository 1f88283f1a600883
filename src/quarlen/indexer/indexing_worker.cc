#include "quarlen/indexer/indexing_worker.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "quarlen/common/log.h"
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

}  // namespace

Result<void> IndexingWorker::run() {
  while (std::optional<AddBatch> first = next_batch(receiver)) {
    ZK_TRY(index_segment(std::move(*first)));
  }
  return {};
}

Result<void> IndexingWorker::index_segment(AddBatch first) {
  // Deletes older than every document of this segment cannot touch it.
  delete_cursor.skip_to(first.front().opstamp);
  Segment segment = index.new_segment();
  SegmentWriter writer = ZK_TRY(SegmentWriter::for_segment(memory_budget, segment));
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
  if (updater.is_killed()) return {};

  const uint32_t max_doc = writer.max_doc();
  std::vector<Opstamp> doc_opstamps = ZK_TRY(std::move(writer).finalize());
  Segment full = segment.with_max_doc(max_doc);
  DeleteCursor cursor = delete_cursor;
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
