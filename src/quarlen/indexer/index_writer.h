#pragma once
// IndexWriter: the single writer of one index. It stamps every added
// document and every delete with an opstamp, passes documents over a
// bounded channel to an indexing worker thread that builds segments, keeps
// deletes in the delete queue, and at a commit waits for the worker and
// has the segment updater publish meta.json. It holds the directory's
// writer lock for its whole life, so only one writer exists per directory,
// in this process or another.
//
// One caller at a time (the caller serializes its calls). Threads: one
// indexing thread, "thrd-quarlen-index0", kept for the writer's life, on
// which each commit ends the current worker and runs its successor; the
// segment updater's threads. The writer owns them all: destroying it joins
// every one, and work not committed is lost.
//
// Once a commit has failed the writer is failed for good: every later
// add_document, delete_term and commit fails at once with the
// killed-writer error, until a new writer is made.

#include <memory>

#include "quarlen/common/error.h"
#include "quarlen/document/compact_doc.h"
#include "quarlen/index/index.h"
#include "quarlen/indexer/indexing_worker.h"
#include "quarlen/indexer/segment_updater.h"
#include "quarlen/schema/term.h"

namespace zelkor::quarlen::indexer {

inline constexpr size_t kOperationChannelCapacity = 10'000;
inline constexpr size_t kNumMergeThreads = 4;

// The texts of a writer that cannot work.
inline constexpr const char* kWriterLockBusy =
    "Failed to acquire index lock. If you are using a regular directory, this means there is already an "
    "`IndexWriter` working on this `Directory`, in this process or in a different process.";
inline constexpr const char* kStatusKilled =
    "The index writer was killed. It can happen if an indexing worker encountered an Io error for instance.";
inline constexpr const char* kWriterKilled =
    "An index writer was killed.. A worker thread encountered an error (io::Error most likely) or panicked.";

class IndexWriter;

// Makes the writer of `index`: takes the directory's writer lock (without
// waiting), starts its stamps at meta.json's opstamp, creates the segment
// updater and starts the first worker. Errors: LockFailure with
// kWriterLockBusy when another writer holds the lock; the error of reading
// meta.json or of starting a thread. A failure releases all it took.
[[nodiscard]] Result<IndexWriter> writer(const Index& index);

// The largest memory budget an indexing worker may be given: the arena's
// 4096 pages of 1 MiB, less room for a batch taken past the flush point.
inline constexpr size_t kMaxMemoryBudgetPerWorker = 4'000'000'000;

// As writer(index), with an indexing worker of `memory_budget` bytes instead
// of kMemoryBudgetPerWorker (a benchmark sizes its segments with it). A
// budget the segment writer refuses as too small, or one above
// kMaxMemoryBudgetPerWorker, is InvalidArgument before anything is taken.
[[nodiscard]] Result<IndexWriter> writer_with_memory_budget(const Index& index, size_t memory_budget);

// How a writer's indexing workers build segments. Each choice writes the
// same segments, committed in the same order.
struct WriterOptions {
  size_t memory_budget = kMemoryBudgetPerWorker;  // as writer_with_memory_budget
  // Filled segments are written out on threads of their own (two at most)
  // while the worker fills the next (the memory of three segments at
  // once): for a writer that fills an index in one go.
  bool finish_behind = false;
  // The postings writers read the term index ahead of their updates; off,
  // each term is recorded as it comes (the reference tests compare with).
  bool read_ahead = true;
  // add_document analyses the document's indexed texts on the caller's
  // thread, so that the worker only records their terms: for a caller
  // with little else to do.
  bool analyse_in_caller = false;
  // Each segment's doc store compresses on the worker's thread, whatever
  // the index's settings say, instead of starting and joining a thread of
  // its own: for a writer of small commits, whose segments hold a block or
  // two.
  bool compress_in_place = false;
  // Each segment's term index starts small and doubles as it fills
  // (SegmentWriterOptions::small_term_table): for the same writer.
  bool small_term_table = false;
};

// As writer_with_memory_budget, with every option.
[[nodiscard]] Result<IndexWriter> writer_with_options(const Index& index, const WriterOptions& options);

class IndexWriter {
 public:
  IndexWriter(IndexWriter&&) noexcept;
  IndexWriter& operator=(IndexWriter&&) noexcept;
  // Kills the updater, closes the channel, joins the worker and every
  // updater thread, then releases the lock. Uncommitted work is lost.
  ~IndexWriter();

  // Checks the document against the schema (refused without a stamp,
  // with the segment writer's text), then stamps it and queues it for the
  // worker, blocking while the channel is full. Once the worker failed:
  // ErrorInThread kWriterKilled (the stamp is used up).
  [[nodiscard]] Result<Opstamp> add_document(CompactDoc document);
  // Stamps and queues the deletion of every document holding `term` that
  // was added before it. A term whose query cannot be built (its field is
  // not indexed, say) is that error, and takes no stamp.
  [[nodiscard]] Result<Opstamp> delete_term(const Term& term);
  // Makes every operation stamped so far durable: closes the channel,
  // waits for the worker to hand over its segments, starts the next
  // worker on the same thread, takes the commit's stamp and has the
  // updater write meta.json.
  // Returns that stamp. Errors: the worker's error (or ErrorInThread with
  // the text of what it threw), a failed restart, the updater's error.
  [[nodiscard]] Result<Opstamp> commit();

  const Index& index() const;
  // For tests: merge hooks, the registers.
  const SegmentUpdater& segment_updater() const;
  // For tests: runs on the worker thread before each document.
  void set_indexing_hook(IndexingHook hook);

 private:
  friend Result<IndexWriter> writer_with_options(const Index& index, const WriterOptions& options);
  struct State;
  explicit IndexWriter(std::unique_ptr<State> state);

  // The analysed texts of `document` (options.analyse_in_caller).
  std::shared_ptr<const AnalysedValues> analyse(const CompactDoc& document);
  // Hands a worker on the current status to the indexing thread.
  // REQUIRES: the status is alive.
  [[nodiscard]] Result<void> add_indexing_worker();
  // Replaces the sender and the status by those of a new channel.
  void open_new_channel();
  // The commit after the state check; a failure fails the writer.
  [[nodiscard]] Result<Opstamp> commit_unchecked();
  void drop() noexcept;

  std::unique_ptr<State> s_;
};

}  // namespace zelkor::quarlen::indexer
