#include "quarlen/indexer/indexing_worker.h"

#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <thread>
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

// A thread that writes out one filled segment behind the worker. Joined by
// `join` or, when the worker ends early, by the destructor.
class BehindSegment {
 public:
  using Outcome = Result<IndexingWorker::Written>;

  BehindSegment() = default;
  BehindSegment(const BehindSegment&) = delete;
  BehindSegment& operator=(const BehindSegment&) = delete;
  ~BehindSegment() {
    if (thread_.joinable()) thread_.join();
  }

  template <class F>
  Result<void> start(F&& write) {
    outcome_ = std::make_shared<std::optional<Outcome>>();
    auto body = [write = std::forward<F>(write), outcome = outcome_]() mutable {
      try {
        outcome->emplace(write());
      } catch (const std::exception& e) {
        outcome->emplace(std::unexpected(QuarlenError::ErrorInThread{e.what()}));
      } catch (...) {
        outcome->emplace(std::unexpected(QuarlenError::ErrorInThread{"UNKNOWN"}));
      }
    };
    auto thread = spawn_named_thread("thrd-quarlen-finish", std::move(body));
    if (!thread) return std::unexpected(QuarlenError(thread.error()));
    thread_ = std::move(*thread);
    return {};
  }
  // The written segment, once the thread has ended. REQUIRES: started.
  Outcome join() {
    thread_.join();
    return std::move(**outcome_);
  }

 private:
  std::thread thread_;
  std::shared_ptr<std::optional<Outcome>> outcome_;
};

// Segments written out behind the worker at most at once: two keep the
// worker busy when writing a segment out takes about as long as filling
// one.
constexpr size_t kMaxBehind = 2;

}  // namespace

Result<void> IndexingWorker::run() {
  // Written out on their threads, in parallel; handed to the updater here,
  // oldest first, so segments reach it in the order they were filled.
  std::deque<BehindSegment> behind;
  const auto hand_over_oldest = [&]() -> Result<void> {
    Written written = ZK_TRY(behind.front().join());
    behind.pop_front();
    return hand_over(std::move(written));
  };
  while (std::optional<AddBatch> first = next_batch(receiver)) {
    std::optional<Filled> filled = ZK_TRY(fill_segment(std::move(*first)));
    if (!filled) continue;
    if (!finish_behind) {
      ZK_TRY(hand_over(ZK_TRY(write_segment(std::move(*filled)))));
      continue;
    }
    if (behind.size() == kMaxBehind) ZK_TRY(hand_over_oldest());
    auto shared = std::make_shared<Filled>(std::move(*filled));
    ZK_TRY(behind.emplace_back().start([shared] { return write_segment(std::move(*shared)); }));
  }
  while (!behind.empty()) ZK_TRY(hand_over_oldest());
  return {};
}

Result<std::optional<IndexingWorker::Filled>> IndexingWorker::fill_segment(AddBatch first) {
  // Deletes older than every document of this segment cannot touch it.
  delete_cursor.skip_to(first.front().opstamp);
  Segment segment = index.new_segment();
  SegmentWriter writer = ZK_TRY(SegmentWriter::for_segment(memory_budget, segment, segment_options));
  // A budget at or below the margin flushes after every batch: subtracting
  // would wrap round and never flush at all.
  const size_t flush_at = memory_budget > kFlushMargin ? memory_budget - kFlushMargin : 0;
  std::optional<AddBatch> batch = std::move(first);
  while (batch) {
    std::shared_ptr<const IndexingHook> test_hook = hook ? hook->get() : nullptr;
    for (const AddOperation& op : *batch) {
      if (test_hook && *test_hook) (*test_hook)(op);
      ZK_TRY(writer.add_document(op.opstamp, op.document, op.analysed.get()));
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

Result<IndexingWorker::Written> IndexingWorker::write_segment(Filled filled) {
  const uint32_t max_doc = filled.writer.max_doc();
  std::vector<Opstamp> doc_opstamps = ZK_TRY(std::move(filled.writer).finalize());
  return Written{filled.segment.with_max_doc(max_doc), std::move(doc_opstamps), std::move(filled.cursor)};
}

Result<void> IndexingWorker::hand_over(Written written) {
  // Behind the worker, the writer may have gone meanwhile.
  if (updater.is_killed()) return {};
  DeleteCursor cursor = written.cursor;
  std::optional<BitSet> alive = ZK_TRY(apply_deletes(written.segment, cursor, written.doc_opstamps));
  return updater.schedule_add_segment(SegmentEntry(written.segment.meta(), std::move(cursor), std::move(alive))).wait();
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
