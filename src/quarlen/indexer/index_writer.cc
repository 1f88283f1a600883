#include "quarlen/indexer/index_writer.h"

#include <sched.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quarlen/common/log.h"
#include "quarlen/common/future_result.h"
#include "quarlen/index/executor.h"
#include "quarlen/document/value.h"
#include "quarlen/indexer/segment_writer.h"
#include "quarlen/tokenizer/token.h"
#include "quarlen/query/term_query.h"

namespace zelkor::quarlen::indexer {
namespace {

constexpr std::string_view kLogTarget = "quarlen::indexer::index_writer";

// What a worker ended with, once it has ended.
struct WorkerHandle {
  FutureResult<void> outcome;

  Result<void> join() { return std::move(outcome).wait(); }
};

// The text of a worker whose outcome was never sent: its thread went with
// the writer before running it.
constexpr const char* kWorkerLost = "The indexing worker ended without an outcome.";

QuarlenError killed_error(const char* text) { return QuarlenError::ErrorInThread{text}; }

// The bytes of analysed texts queued for the worker at most (a text larger
// than that alone still goes): beyond, the caller waits, so that a caller
// faster than the worker does not hold every text it sent twice.
constexpr size_t kMaxAnalysedAheadBytes = 64 << 20;

// The bytes of analysed texts that have not been indexed yet; each analysis
// gives its bytes back when the worker drops it.
struct AnalysedAhead {
  std::mutex mu;
  std::condition_variable given_back;
  size_t bytes = 0;  // guarded by mu
};

size_t analysed_bytes(const AnalysedValues& values) {
  size_t n = 0;
  for (const auto& v : values) {
    if (v) n += v->bytes.size() + 4 * sizeof(uint32_t) * v->size();
  }
  return n;
}

// The processors this thread may run on; the count only shows the system
// can answer, since the writer's layout is fixed.
Result<size_t> available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<size_t>(CPU_COUNT(&set));
}

}  // namespace

struct IndexWriter::State {
  // Declared first so that it is released last, after every thread ended.
  DirectoryLock lock;
  Index index;
  Stamper stamper;
  DeleteQueue delete_queue;
  std::optional<SegmentUpdater> updater;
  std::shared_ptr<WriterStatus> status;
  std::optional<BatchSender> sender;
  // The thread every worker runs on, one after the other: a commit hands
  // the next worker to it instead of starting a thread, which would cost a
  // small commit more than its documents.
  std::unique_ptr<ThreadPool> indexing_thread;
  std::vector<WorkerHandle> workers;  // in start order
  bool failed = false;  // a commit failed; see the header
  std::shared_ptr<SharedIndexingHook> hook = std::make_shared<SharedIndexingHook>();
  WriterOptions options;  // of each indexing worker
  // With options.analyse_in_caller: the analyzer of each indexed text
  // field, by field id, and the key buffer they gather into.
  std::vector<std::optional<TextAnalyzer>> analyzers;
  postings::IndexingTerm term;
  std::shared_ptr<AnalysedAhead> ahead = std::make_shared<AnalysedAhead>();

  State(DirectoryLock l, Index i, Opstamp first_stamp)
      : lock(std::move(l)), index(std::move(i)), stamper(first_stamp) {}
};

Result<IndexWriter> writer(const Index& index) { return writer_with_memory_budget(index, kMemoryBudgetPerWorker); }

Result<IndexWriter> writer_with_memory_budget(const Index& index, size_t memory_budget) {
  return writer_with_options(index, WriterOptions{.memory_budget = memory_budget});
}

Result<IndexWriter> writer_with_options(const Index& index, const WriterOptions& options) {
  const size_t memory_budget = options.memory_budget;
  if (memory_budget > kMaxMemoryBudgetPerWorker) {
    return std::unexpected(QuarlenError::invalid_argument(
        fmt::format("per thread memory budget (={}) is above the largest, {}.", memory_budget, kMaxMemoryBudgetPerWorker)));
  }
  (void)ZK_TRY(compute_initial_table_size(memory_budget));
  ZK_TRY(available_parallelism());
  auto lock = index.directory().acquire_lock(INDEX_WRITER_LOCK);
  if (!lock) return std::unexpected(QuarlenError::LockFailure{lock.error(), std::string(kWriterLockBusy)});
  IndexMeta meta = ZK_TRY(index.load_metas());
  auto state = std::make_unique<IndexWriter::State>(std::move(*lock), index, meta.opstamp);
  state->options = options;
  if (options.analyse_in_caller) {
    for (const FieldEntry& entry : index.schema().fields()) {
      std::optional<TextAnalyzer>& analyzer = state->analyzers.emplace_back();
      const auto* text = std::get_if<TextOptions>(&entry.field_type.options());
      if (entry.field_type.kind() != FieldType::Kind::Str || !entry.is_indexed() || !text || !text->indexing) continue;
      // A missing tokenizer is the worker's error to report.
      analyzer = index.tokenizers().get(text->indexing->tokenizer);
    }
  }
  // The writer from here on: a failure below releases all of it.
  IndexWriter w(std::move(state));
  w.open_new_channel();
  w.s_->updater = ZK_TRY(SegmentUpdater::create(index, w.s_->stamper, w.s_->delete_queue.cursor(), kNumMergeThreads));
  const std::string thread_name = "thrd-quarlen-index0";
  auto thread = ThreadPool::start_named(std::span(&thread_name, 1));
  if (!thread) return std::unexpected(QuarlenError(thread.error()));
  w.s_->indexing_thread = std::move(*thread);
  ZK_TRY(w.add_indexing_worker());
  return w;
}

IndexWriter::IndexWriter(std::unique_ptr<State> state) : s_(std::move(state)) {}
IndexWriter::IndexWriter(IndexWriter&&) noexcept = default;
IndexWriter& IndexWriter::operator=(IndexWriter&& other) noexcept {
  if (this != &other) {
    drop();
    s_ = std::move(other.s_);
  }
  return *this;
}
IndexWriter::~IndexWriter() { drop(); }

const Index& IndexWriter::index() const { return s_->index; }
const SegmentUpdater& IndexWriter::segment_updater() const { return *s_->updater; }
void IndexWriter::set_indexing_hook(IndexingHook hook) { s_->hook->set(std::move(hook)); }

void IndexWriter::open_new_channel() {
  auto [sender, receiver] = bounded_channel<AddBatch>(kOperationChannelCapacity);
  // Dropping the old sender closes the old channel: its worker drains it.
  s_->sender = std::move(sender);
  s_->status = std::make_shared<WriterStatus>(std::move(receiver));
}

Result<void> IndexWriter::add_indexing_worker() {
  std::optional<BatchReceiver> receiver = s_->status->operation_receiver();
  if (!receiver) return std::unexpected(killed_error(kStatusKilled));
  // A worker that ends lets go of its status, cursor and channel before it
  // answers, as a thread that ends would.
  struct Round {
    std::optional<IndexingWorker> worker;
    std::optional<IndexWriterBomb> bomb;
    FutureResult<void>::Sender sender;
  };
  auto [outcome, sender] = FutureResult<void>::create(kWorkerLost);
  auto round = std::make_shared<Round>(Round{
      IndexingWorker{s_->index, *s_->updater, std::move(*receiver), s_->delete_queue.cursor(),
                     s_->options.memory_budget, s_->hook, s_->options.finish_behind,
                     SegmentWriterOptions{.read_ahead = s_->options.read_ahead,
                                          .compress_in_place = s_->options.compress_in_place,
                                          .small_term_table = s_->options.small_term_table}},
      IndexWriterBomb(s_->status), std::move(sender)});
  // Joined by commit or by the writer's destruction.
  s_->indexing_thread->submit([round] {
    Result<void> r = run_guarded(*round->worker, *round->bomb);
    round->worker.reset();
    round->bomb.reset();
    round->sender.send(std::move(r));
  });
  s_->workers.push_back(WorkerHandle{std::move(outcome)});
  return {};
}

Result<Opstamp> IndexWriter::add_document(CompactDoc document) {
  if (s_->failed) return std::unexpected(killed_error(kWriterKilled));
  ZK_TRY(SegmentWriter::check_document(s_->index.schema(), document));
  std::shared_ptr<const AnalysedValues> analysed;
  if (s_->options.analyse_in_caller) analysed = analyse(document);
  const Opstamp opstamp = s_->stamper.stamp();
  AddBatch batch;
  batch.push_back(AddOperation{opstamp, std::move(document), std::move(analysed)});
  if (s_->status->is_alive() && s_->sender->send(std::move(batch))) return opstamp;
  return std::unexpected(killed_error(kWriterKilled));
}

std::shared_ptr<const AnalysedValues> IndexWriter::analyse(const CompactDoc& document) {
  const auto values = document.field_values();
  auto analysed = std::make_shared<AnalysedValues>(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const auto& [field, value] = values[i];
    if (field.id >= s_->analyzers.size() || !s_->analyzers[field.id]) continue;
    const ValueView view = Value(value).as_value();
    const auto* leaf = std::get_if<ReferenceValueLeaf>(&view);
    const auto* text = leaf ? std::get_if<std::string_view>(leaf) : nullptr;
    if (!text) continue;
    s_->term.set_field(field);
    BoxTokenStream stream = s_->analyzers[field.id]->token_stream(*text);
    postings::gather_terms(*stream, s_->term, (*analysed)[i].emplace());
  }
  const size_t bytes = analysed_bytes(*analysed);
  AnalysedAhead& ahead = *s_->ahead;
  {
    std::unique_lock lock(ahead.mu);
    // A worker that failed indexes nothing more: its queue may never give
    // back, and the send below fails anyway.
    while (ahead.bytes > 0 && ahead.bytes + bytes > kMaxAnalysedAheadBytes && s_->status->is_alive()) {
      ahead.given_back.wait_for(lock, std::chrono::milliseconds(10));
    }
    ahead.bytes += bytes;
  }
  return std::shared_ptr<const AnalysedValues>(
      analysed.get(), [owner = std::move(analysed), ahead = s_->ahead, bytes](const AnalysedValues*) mutable {
        owner.reset();
        std::lock_guard lock(ahead->mu);
        ahead->bytes -= bytes;
        ahead->given_back.notify_all();
      });
}

Result<Opstamp> IndexWriter::delete_term(const Term& term) {
  if (s_->failed) return std::unexpected(killed_error(kWriterKilled));
  query::BoxedWeight weight = ZK_TRY(query::TermQuery(term, IndexRecordOption::Basic)
                                         .weight(query::ScoringMode::disabled(s_->index.schema())));
  const Opstamp opstamp = s_->stamper.stamp();
  s_->delete_queue.push(DeleteOperation{opstamp, std::shared_ptr<const query::Weight>(std::move(weight))});
  return opstamp;
}

Result<Opstamp> IndexWriter::commit() {
  if (s_->failed) return std::unexpected(killed_error(kWriterKilled));
  auto committed = commit_unchecked();
  // What follows a failed commit is unknown (the worker may be gone), so
  // the writer refuses everything rather than take documents it would
  // never index.
  if (!committed) s_->failed = true;
  return committed;
}

Result<Opstamp> IndexWriter::commit_unchecked() {
  log(LogLevel::Info, kLogTarget, "Preparing commit");
  open_new_channel();
  std::vector<WorkerHandle> workers = std::move(s_->workers);
  s_->workers.clear();
  for (size_t i = 0; i < workers.size(); ++i) {
    Result<void> ended = workers[i].join();
    Result<void> restarted = ended ? add_indexing_worker() : Result<void>();
    if (!ended || !restarted) {
      // The rest are joined when the writer goes: their channel is closed.
      for (size_t j = i + 1; j < workers.size(); ++j) s_->workers.push_back(std::move(workers[j]));
      return std::unexpected(ended ? restarted.error() : ended.error());
    }
  }
  const Opstamp opstamp = s_->stamper.stamp();
  log(LogLevel::Info, kLogTarget, "Prepared commit {}", opstamp);
  log(LogLevel::Info, "quarlen::indexer::prepared_commit", "committing {}", opstamp);
  return s_->updater->schedule_commit(opstamp, std::nullopt).wait();
}

void IndexWriter::drop() noexcept {
  if (!s_) return;
  if (s_->updater) s_->updater->mark_killed();
  // A sender whose channel never had a reader: the old channel closes and
  // its worker indexes what remains, then discards it (the updater is
  // killed).
  s_->sender = bounded_channel<AddBatch>(1).first;
  for (WorkerHandle& w : s_->workers) (void)w.join();
  s_->workers.clear();
  s_->indexing_thread.reset();
  if (s_->updater) s_->updater->kill_and_join();
  s_.reset();
}

}  // namespace zelkor::quarlen::indexer
