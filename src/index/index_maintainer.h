#pragma once
// The index maintainer keeps the vector index, the text index and every
// registered property index in step with the kernel's journal.
//
// Start (`start_at`, on the caller's thread): subscribe to the kernel's
// events first, so nothing committed meanwhile is missed; then bring the
// indexes up to the journal head, either by replaying the whole journal or,
// from a checkpoint's water mark, by restoring the property indexes and
// replaying only the events after it. Then one background thread applies
// the events arriving through the subscription as they come: a free thread
// applies an event at once, together with every event waiting by then (at
// most 4096), so what comes while it applies a batch is the next batch
// (SearchTuning::maintainer_gather_ms, 0, lets a batch wait for more; 64
// events and the idle wait, 25 ms, bound that wait). A batch goes into the
// indexes in pieces bounded by the work they carry (PieceMeter), each
// recorded as applied once every index holds it, so that a stop waits for
// one piece, not a batch. Each piece goes into the indexes, and is
// recorded, under the guard searches hold shared (guard()), alone: a
// search never reads an index that is changing. A caller waiting for the
// indexes has a batch still gathering applied at once (hurry()).
//
// Threads: the thread is started by `do_start` and owned by the maintainer:
// `stop` or the destructor sets the stop flag and joins it. The thread holds
// its own kernel handle and the event receiver, and no handle on the
// maintainer (the join in the destructor keeps it alive under the thread),
// so the last handle can always join it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "index/index_adapters.h"
#include "index_api/index_guard.h"
#include "common/channel.h"
#include "index_api/index.h"
#include "model/error.h"
#include "model/event.h"

namespace zelkor::index {

class CheckpointPlace;

// Events applied in one batch at start, and by the thread when no more are
// waiting.
inline constexpr size_t kMaintainerBatch = 64;
// The most events the thread takes into one batch while more are waiting.
inline constexpr size_t kMaintainerMaxBatch = 4096;
// What makes a batch long is the text the text index tokenizes and indexes
// and the embeddings the vector index inserts: 4096 vectors of 384 floats
// take seconds on a busy core, 4096 documents of 100 KB more than a minute.
// A piece of a batch ends once it carries kMaintainerPieceWork, the bytes
// of its changes' text plus kMaintainerEmbeddingWork for each embedding
// (well under a second of either), or kMaintainerPieceChanges changes:
// each piece costs the text index a commit, which small changes share.
inline constexpr size_t kMaintainerPieceWork = size_t{4} << 20;
// The most embeddings one piece gives the vector index.
inline constexpr size_t kMaintainerPieceVectors = 256;
inline constexpr size_t kMaintainerEmbeddingWork = kMaintainerPieceWork / kMaintainerPieceVectors;
inline constexpr size_t kMaintainerPieceChanges = 1024;

// Measures a piece as its changes are read: full once they carry the work
// of a piece or are kMaintainerPieceChanges. A piece holds at least one
// change, whatever its work.
class PieceMeter {
 public:
  // One more change: `text_bytes` of text for the text index, and an
  // embedding for the vector index or not.
  void add(size_t text_bytes, bool embedding) {
    ++changes_;
    work_ += text_bytes + (embedding ? kMaintainerEmbeddingWork : 0);
  }
  bool full() const { return changes_ >= kMaintainerPieceChanges || work_ >= kMaintainerPieceWork; }
  size_t changes() const { return changes_; }

 private:
  size_t changes_ = 0;
  size_t work_ = 0;
};

class IndexMaintainer final : public IndexMaintainerApi {
 public:
  // Wraps `vectors` and `text` in their adapters; starts nothing.
  IndexMaintainer(std::shared_ptr<VectorIndex> vectors, std::shared_ptr<TextIndex> text);
  // Stops and joins the thread when `stop` has not.
  ~IndexMaintainer() override;
  IndexMaintainer(const IndexMaintainer&) = delete;
  IndexMaintainer& operator=(const IndexMaintainer&) = delete;

  // A new maintainer over `vectors` and `text`, started by `do_start`; or
  // the first error of the start (the half-built maintainer is dropped).
  static model::Result<std::shared_ptr<IndexMaintainer>> start_at(const kernel::Kernel& kernel,
                                                                  std::shared_ptr<VectorIndex> vectors,
                                                                  std::shared_ptr<TextIndex> text,
                                                                  std::optional<uint64_t> water,
                                                                  std::optional<std::filesystem::path> checkpoint_dir);

  // Subscribes, brings the indexes up to the journal head and starts the
  // thread. Without `water` the whole journal is replayed in chunks of 64.
  // With it: a journal head below it fails with STORE "checkpoint water {}
  // is past the journal head {} — foreign checkpoint"; each property index
  // is restored from `checkpoint_dir`/properties, or rebuilt from the store
  // when it has no file there (or no directory is given); then only the
  // events after `water` are replayed. A failed start leaves no thread (the
  // subscription lives until the maintainer goes). Call once.
  model::Result<void> do_start(const kernel::Kernel& kernel, std::optional<uint64_t> water,
                               const std::optional<std::filesystem::path>& checkpoint_dir);

  // Applies `events` to the vector adapter, the text adapter and the
  // kernel's property indexes: a forget, or a version that is missing or
  // deleted at the event's stamp, removes the object from every target; a
  // catalog version changes nothing; any other version is upserted. The
  // events go in pieces (PieceMeter; one piece for no events).
  // Each version of a piece is read once, before any target changes; then
  // each target takes every change of the piece in journal order and
  // commits, the text adapter on the calling thread, the others beside it
  // on a thread of their own when the piece has embeddings to insert,
  // else after it. Once all have committed, each records the piece's last
  // sequence. The first error in target order (vectors, text, property
  // indexes) is returned; targets keep what they applied, and applying the
  // whole batch again is safe.
  model::Result<void> apply_batch(const kernel::Kernel& kernel, std::span<const model::KnowledgeEvent> events);

  // Sets the stop flag and joins the thread, which first finishes the piece
  // of a batch it is applying (no more); what it had received but not
  // applied is discarded, so `applied_seq` stays at the last piece every
  // index holds. Later calls do nothing. The thread must be stopped before a
  // checkpoint, or an index could change while it is written.
  model::Result<void> stop();

  // Stops the thread, then writes every index with `applied_seq` as the
  // water mark into `dir` (see write_checkpoint for the layout, the texts
  // and the park points). When nothing changed since the start began from
  // the checkpoint in `dir` (it replayed nothing and restored every
  // property index from there, and the journal head, `applied_seq` and the
  // kernel's property indexes are still those of the start) and `dir` still
  // holds that checkpoint in this build's form (checkpoint_holds), `dir` is
  // kept as it is and nothing is written but the removal of what a
  // checkpoint cut short left beside it (remove_checkpoint_leftovers).
  // Every change goes through `place`'s folder (see CheckpointPlace).
  model::Result<void> checkpoint(const kernel::Kernel& kernel, const CheckpointPlace& place);
  // The same at `dir`, with no store to stand beside.
  model::Result<void> checkpoint(const kernel::Kernel& kernel, const std::filesystem::path& dir);

  // The water mark of checkpoint directory `dir`, nullopt without one.
  static model::Result<std::optional<uint64_t>> checkpoint_water(const std::filesystem::path& dir);

  // Waits for the journal head at entry (the last completed commit's
  // sequence; a commit under way is not waited for, so a writer held up in
  // the store holds up no waiter): succeeds at once when `applied_seq` has
  // reached it, else hurries the thread, waits for its pieces and fails
  // with INDEX_LAG_EXCEEDED once more than `timeout` has passed. Commits
  // made after entry are not waited for.
  model::Result<void> wait_caught_up(const kernel::Kernel& kernel, std::chrono::milliseconds timeout) const;

  // The part of a wait for the journal head left to a caller that no
  // longer holds what others wait for: `applied_seq` is to reach `target`
  // by `deadline`.
  struct HeadWait {
    uint64_t target = 0;
    std::chrono::steady_clock::time_point deadline;
  };
  // The wait of a caller that holds what other threads wait for (a Python
  // search holds the interpreter lock): as wait_caught_up, but never for
  // other searches, and for at most `hold`. Once the thread has a piece
  // ready and waits for searches to let go of the guard (one of them may be
  // long), or `hold` has passed (a piece of many long vectors takes tens of
  // milliseconds, more beside busy searches), the rest of the wait is
  // returned, to be finished by finish_wait where the caller holds nothing;
  // none when the head was reached, the time is up or a batch has failed
  // (nothing then is worth waiting for), and when the piece has waited the
  // guard's long-hold bound for a search (see finish_wait).
  std::optional<HeadWait> wait_while_unheld(const kernel::Kernel& kernel, std::chrono::milliseconds timeout,
                                            std::chrono::milliseconds hold) const;
  // The rest of that wait: true once `applied_seq` reaches `rest.target`,
  // false when `rest.deadline` passes first, a batch fails, or the piece
  // the wait needs has waited the guard's long-hold bound for a search to
  // let go: a search does not wait for another search, and the caller's
  // search then answers at the state the indexes hold, its lag reported.
  bool finish_wait(const HeadWait& rest) const;

  // Gives the thread up to `timeout` to reach the journal head read on
  // entry, as wait_caught_up does, so that a checkpoint written next stands
  // at the head; gives up at once when a batch fails or has failed, or the
  // thread is stopped, for such a thread does not catch up. True when the
  // head was reached.
  bool catch_up(const kernel::Kernel& kernel, std::chrono::milliseconds timeout) const;

  // The journal sequence of the last event applied.
  uint64_t applied_seq() const { return inner_->applied_seq.load(); }
  // The number of journal events the start replayed: all of them, or those
  // after the water mark.
  uint64_t replayed_at_start() const { return replayed_at_start_; }

  // IndexMaintainerApi
  model::Result<uint64_t> lag(const kernel::Kernel& kernel) const override;
  std::shared_ptr<VectorIndex> vectors() const override { return vectors_; }
  std::shared_ptr<TextIndex> text() const override { return text_; }
  model::Result<MaintainerStatus> status(const kernel::Kernel& kernel) const override;
  // Held alone while a piece goes into the indexes and is recorded as
  // applied: a search that holds it shared reads indexes that hold every
  // event up to `applied_seq` whole (a failed piece aside, which the change
  // epoch shows) and nothing the kernel had not broadcast before.
  IndexGuard* guard() const override { return &inner_->guard; }
  // applied_seq, unless a failed piece left part of a later one in.
  std::optional<uint64_t> whole_through() const override;
  // Wakes the thread, which then applies what it holds pending at once.
  void hurry() const override;
  std::optional<uint64_t> vector_dim() const override;
  // A scan of the vector index when it provably holds the journal exactly
  // up to `stamp`: no batch left half applied (the change epoch is even;
  // none begins while the caller holds the guard), the last event
  // applied is stamped at or before `stamp`, and the next one, or any commit
  // still to come, after it. When the applied sequence is the journal head
  // that means `stamp` is the head's own stamp: a commit under way, not yet
  // in the journal, is stamped above it, and so is every later one. Behind
  // the head (an as-of search while the maintainer lags) the next event is
  // read from the journal, when it lags by at most one batch. nullptr
  // otherwise, and when the journal cannot be read.
  std::unique_ptr<VectorScan> vector_scan_at(const kernel::Kernel& kernel, uint64_t stamp,
                                             std::span<const float> query,
                                             std::optional<std::string_view> model) const override;
  // The same scan, taken with VectorIndex::scan_reading.
  // REQUIRES: the caller holds the guard shared.
  std::unique_ptr<VectorScan> vector_scan_reading_at(const kernel::Kernel& kernel, uint64_t stamp,
                                                     std::span<const float> query,
                                                     std::optional<std::string_view> model,
                                                     size_t reads) const override;

 private:
  // What the maintainer and its thread share.
  struct Inner {
    std::mutex handle_mu;
    std::thread handle;  // GUARDED_BY(handle_mu); not joinable before the start and after the join
    std::mutex error_mu;
    std::optional<std::string> last_error;  // GUARDED_BY(error_mu); text of the last failed batch
    std::atomic<uint64_t> applied_seq{0};
    // Notified whenever applied_seq moves, and when the thread starts to
    // wait for searches to let go of the guard, for callers waiting.
    std::mutex applied_mu;
    std::condition_variable applied_cv;
    // The thread has a piece ready and waits for searches to let go of
    // the guard.
    bool held_by_searches = false;  // GUARDED_BY(applied_mu)
    // applied_seq when a held wait (wait_while_unheld) last ran out of its
    // time: while it stands there, the next held wait leaves at once.
    std::atomic<uint64_t> held_out_at{~uint64_t{0}};
    // Searches hold it shared; each piece goes in under it alone.
    mutable IndexGuard guard;
    // Wakes the thread from its receive; set by the start.
    std::optional<common::Waker<model::KnowledgeEvent>> waker;  // GUARDED_BY(handle_mu)
    std::atomic<bool> stop{false};
    // Odd while the indexes may differ from the journal up to applied_seq:
    // from the start until its replay is done, and from the first change of
    // a batch until the batch is applied whole and applied_seq records it (a
    // failed batch keeps it odd until its retry succeeds). Written by one
    // thread at a time: the starting thread, then the maintainer thread.
    std::atomic<uint64_t> change_epoch{1};
  };
  // Marks the indexes as changing (odd), unless they already are.
  void begin_change();
  // Marks them as matching applied_seq again (even).
  void end_change();

  std::shared_ptr<Inner> inner_;

  // The thread's own state; defined beside the loop.
  struct ThreadState;
  // The thread a piece inserts its embeddings on beside the text index's
  // commit; defined beside apply_piece.
  class Beside;

  // What one event asks of every index: upsert this version, or (none)
  // remove the object.
  struct Change {
    model::KOID koid;
    std::optional<model::KnowledgeObject> version;
  };
  // Sends `changes` in order to `target`, then commits it.
  static model::Result<void> apply_changes(Index& target, std::span<const Change> changes);

  // The thread: receives events and applies them in batches until stopped
  // or the channel closes. A batch is applied once its gathering time is
  // up (none by default), at a hurry, or at 64 events, together with every
  // event already waiting.
  void run(ThreadState& st);
  // What drain_batch did: the number of leading events applied, and whether
  // the piece after them failed.
  struct Drained {
    size_t applied = 0;
    bool failed = false;
  };
  // Applies `events` as apply_batch does, recording each piece as it is
  // done (the new `applied_seq`, no error) and stopping before the next
  // piece once the stop flag is set. A failed piece records the error's
  // text.
  Drained drain_batch(const kernel::Kernel& kernel, std::span<const model::KnowledgeEvent> events);
  // apply_batch's work: the pieces of `events`, stopping before a piece
  // when `stopping` holds; after each, `applied` with the number of events
  // applied so far. The first error.
  model::Result<void> apply_pieces(const kernel::Kernel& kernel, std::span<const model::KnowledgeEvent> events,
                                   const std::function<bool()>& stopping, const std::function<void(size_t)>& applied);
  // Sends one piece's `changes` to every target, the text adapter here and
  // the others beside it when they insert embeddings, and has each record
  // `last_seq` (none for an empty piece) once all have committed. The
  // first error in target order.
  model::Result<void> apply_piece(std::span<const std::shared_ptr<Index>> properties, std::span<const Change> changes,
                                  std::optional<uint64_t> last_seq);
  // Applies `events` in chunks of 64; the last event's sequence, 0 for none.
  model::Result<uint64_t> replay(const kernel::Kernel& kernel, std::span<const model::KnowledgeEvent> events);

  // How a wait for `applied_seq` ended.
  enum class Waited : uint8_t { Reached, GaveUp, Left };
  // Waits until `applied_seq` reaches `target` (Reached), `give_up` holds
  // or `deadline` passes (GaveUp), or, with `leave_at`, that time passes or
  // the thread waits for searches to let go of the guard (Left); hurries
  // the thread; woken as each piece is recorded and as the thread starts
  // to wait for the guard, and looks again every 25 ms. `for_a_search`:
  // the caller is about to search, and also gives up (GaveUp) once the
  // piece has waited the guard's long-hold bound for a search.
  Waited wait_for(uint64_t target, std::chrono::steady_clock::time_point deadline,
                  const std::function<bool()>& give_up,
                  std::optional<std::chrono::steady_clock::time_point> leave_at, bool for_a_search) const;
  // A batch has failed and not yet succeeded on retry.
  bool failing() const;
  // Records whether the thread waits for searches to let go of the guard,
  // waking the waiters when it starts to.
  void set_held_by_searches(bool held) const;
  // Wakes the callers waiting on applied_cv: applied_seq moved, a batch
  // failed or the thread stops.
  void notify_waiters() const;

  // Whether the indexes are still those the start took from the
  // checkpoint in `dir` (see checkpoint); false when the journal head
  // cannot be read.
  bool unchanged_since_start(const kernel::Kernel& kernel, const std::filesystem::path& dir, uint64_t water,
                             std::span<const std::shared_ptr<Index>> properties) const;

  std::shared_ptr<VectorIndex> vectors_;
  std::shared_ptr<TextIndex> text_;
  std::shared_ptr<VectorIndexAdapter> vector_adapter_;
  std::shared_ptr<TextIndexAdapter> text_adapter_;
  std::unique_ptr<Beside> beside_;  // goes before the adapters its thread sends to
  uint64_t replayed_at_start_ = 0;  // written by do_start only
  // The checkpoint a start took every index from, replaying nothing after
  // it; written by do_start only.
  struct StartCheckpoint {
    std::filesystem::path dir;
    uint64_t water = 0;
    std::vector<std::shared_ptr<Index>> properties;  // the kernel's list, restored from `dir`
  };
  std::optional<StartCheckpoint> started_from_;
};

}  // namespace zelkor::index
