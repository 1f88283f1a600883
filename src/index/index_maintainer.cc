#include "index/index_maintainer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "index/checkpoint_water.h"
#include "index/index_checkpoint.h"
#include "index/maintainer_pieces.h"
#include "kernel/kernel.h"
#include "model/scoring.h"

namespace zelkor::index {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kRetryWait = 25ms;
constexpr auto kWaitRecheck = 25ms;
// How soon a search's wait looks again at a piece that waits for searches
// while the guard gives it no long-hold bound yet.
constexpr auto kBoundRecheck = 1ms;
constexpr auto kStartParkPoll = 10ms;
constexpr auto kStartParkLimit = 30000ms;

// Crash-test hook: when MAINTAINER_START_PARK names a file, holds the start
// after the replay and before the thread starts, announcing itself by
// creating that file, for as long as the file stays (at most 30 s). A file,
// not the environment: the test watches and releases it from another thread,
// and setenv there would race every getenv here.
void start_park() {
  const char* marker = ::getenv("MAINTAINER_START_PARK");
  if (marker == nullptr) return;
  if (const int fd = ::open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0666); fd >= 0) ::close(fd);
  const auto start = std::chrono::steady_clock::now();
  std::error_code ec;
  while (fs::exists(marker, ec) && std::chrono::steady_clock::now() - start < kStartParkLimit) {
    std::this_thread::sleep_for(kStartParkPoll);
  }
}

bool is_catalog_type(std::string_view type_name) { return type_name.starts_with("zelkor:catalog"); }

}  // namespace

struct IndexMaintainer::ThreadState {
  kernel::Kernel kernel;
  kernel::EventReceiver events;
  uint64_t start_seq = 0;
};

// One thread kept for the work a piece runs beside the text index's
// commit, one job at a time. A job is claimed once: by the thread, or by
// the caller once it needs the job done and the thread has not begun it,
// so a thread slow to wake on busy cores never holds the piece up; and no
// thread is started and joined for each piece.
class IndexMaintainer::Beside {
 public:
  Beside() = default;
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  ~Beside() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Hands `job` to the thread, started at the first job (when it cannot
  // be, the job waits for finish). REQUIRES: the last job finished.
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      job_ = std::move(job);
      claimed_ = false;
      ended_ = false;
      failed_ = nullptr;
    }
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { serve(); });
      } catch (const std::system_error&) {
        return;
      }
    }
    wake_.notify_one();
  }
  // Runs the posted job here unless the thread has begun it, else waits
  // for the thread to end it; rethrows what it threw there.
  void finish() {
    std::unique_lock lock(mu_);
    if (!claimed_) {
      claimed_ = true;
      std::function<void()> job = std::exchange(job_, nullptr);
      lock.unlock();
      job();
      return;
    }
    end_.wait(lock, [this] { return ended_; });
    if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
  }

 private:
  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !claimed_; });
      if (stop_) return;
      claimed_ = true;
      std::function<void()> job = std::exchange(job_, nullptr);
      lock.unlock();
      std::exception_ptr failed;
      try {
        job();
      } catch (...) {
        failed = std::current_exception();
      }
      lock.lock();
      failed_ = failed;
      ended_ = true;
      end_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;  // a job was posted, or the thread stops
  std::condition_variable end_;   // the thread ended the job it claimed
  std::function<void()> job_;     // GUARDED_BY(mu_)
  bool claimed_ = true;           // GUARDED_BY(mu_): the posted job was taken, by either side
  bool ended_ = false;            // GUARDED_BY(mu_): the thread ended the job it took
  bool stop_ = false;             // GUARDED_BY(mu_)
  std::exception_ptr failed_;     // GUARDED_BY(mu_): what that job threw
  std::thread thread_;
};

IndexMaintainer::IndexMaintainer(std::shared_ptr<VectorIndex> vectors, std::shared_ptr<TextIndex> text)
    : inner_(std::make_shared<Inner>()),
      vectors_(std::move(vectors)),
      text_(std::move(text)),
      vector_adapter_(std::make_shared<VectorIndexAdapter>(vectors_)),
      text_adapter_(std::make_shared<TextIndexAdapter>(text_)),
      beside_(std::make_unique<Beside>()) {}

IndexMaintainer::~IndexMaintainer() { (void)stop(); }

model::Result<std::shared_ptr<IndexMaintainer>> IndexMaintainer::start_at(
    const kernel::Kernel& kernel, std::shared_ptr<VectorIndex> vectors, std::shared_ptr<TextIndex> text,
    std::optional<uint64_t> water, std::optional<fs::path> checkpoint_dir) {
  auto maintainer = std::make_shared<IndexMaintainer>(std::move(vectors), std::move(text));
  ZK_CHECK(maintainer->do_start(kernel, water, checkpoint_dir));
  return maintainer;
}

model::Result<void> IndexMaintainer::do_start(const kernel::Kernel& kernel, std::optional<uint64_t> water,
                                              const std::optional<fs::path>& checkpoint_dir) {
  // Subscribing first means every event committed from here on reaches the
  // thread; those the replay below also applies are discarded by sequence.
  auto events = ZK_TRY(kernel.notify(kernel::EventFilter{}));
  auto& repo = kernel.repository();

  uint64_t start_seq = 0;
  if (!water) {
    auto all = ZK_TRY(repo.scan_events());
    replayed_at_start_ = all.size();
    start_seq = ZK_TRY(replay(kernel, all));
  } else {
    const uint64_t head = ZK_TRY(repo.current_seq());
    if (head < *water) {
      return std::unexpected(model::KError::store(
          fmt::format("checkpoint water {} is past the journal head {} — foreign checkpoint", *water, head)));
    }
    const auto properties = kernel.property_indexes();
    bool every_restored = checkpoint_dir.has_value();
    for (const auto& index : properties) {
      bool restored = false;
      if (checkpoint_dir) restored = ZK_TRY(index->restore(*checkpoint_dir / "properties", *water));
      if (!restored) {
        every_restored = false;
        ZK_CHECK(index->rebuild(kernel));
      }
    }
    // Only the journal after the water mark is read: a ranged scan, not a
    // filter over every stored event.
    auto after = ZK_TRY(repo.scan_events_after(*water));
    replayed_at_start_ = after.size();
    start_seq = std::max(*water, ZK_TRY(replay(kernel, after)));
    if (every_restored && after.empty()) started_from_ = StartCheckpoint{*checkpoint_dir, *water, properties};
  }
  {
    std::lock_guard alone(inner_->guard);
    inner_->applied_seq.store(start_seq);
    end_change();
  }

  start_park();

  std::lock_guard lock(inner_->handle_mu);
  inner_->waker = events.waker();
  auto st = std::make_unique<ThreadState>(ThreadState{kernel.clone_handle(), std::move(events), start_seq});
  try {
    inner_->handle = std::thread([this, st = std::move(st)] { run(*st); });
  } catch (const std::system_error&) {
    return std::unexpected(model::KError::store("failed to spawn thread"));
  }
  return {};
}

model::Result<uint64_t> IndexMaintainer::replay(const kernel::Kernel& kernel,
                                               std::span<const model::KnowledgeEvent> events) {
  for (size_t at = 0; at < events.size(); at += kMaintainerBatch) {
    ZK_CHECK(apply_batch(kernel, events.subspan(at, std::min(kMaintainerBatch, events.size() - at))));
  }
  return events.empty() ? 0 : events.back().seq;
}

void IndexMaintainer::begin_change() {
  if ((inner_->change_epoch.load() & 1) == 0) inner_->change_epoch.fetch_add(1);
}

void IndexMaintainer::end_change() {
  if ((inner_->change_epoch.load() & 1) == 1) inner_->change_epoch.fetch_add(1);
}

model::Result<void> IndexMaintainer::apply_batch(const kernel::Kernel& kernel,
                                                 std::span<const model::KnowledgeEvent> events) {
  return apply_pieces(kernel, events, [] { return false; }, [](size_t) {});
}

model::Result<void> IndexMaintainer::apply_pieces(const kernel::Kernel& kernel,
                                                  std::span<const model::KnowledgeEvent> events,
                                                  const std::function<bool()>& stopping,
                                                  const std::function<void(size_t)>& applied) {
  const auto properties = kernel.property_indexes();
  auto& repo = kernel.repository();
  size_t at = 0;
  do {
    if (stopping()) break;
    // What each event asks of every index, read before any index changes:
    // each version is read once, whatever the number of indexes.
    std::vector<Change> changes;
    const size_t end = ZK_TRY(piece_end(at, events.size(), [&](size_t i) -> model::Result<ChangeWork> {
      const model::KnowledgeEvent& ev = events[i];
      std::optional<kernel::VersionAt> version;
      if (ev.kind != model::EventKind::Forgotten) version = ZK_TRY(repo.get_version_at(ev.koid, ev.ts));
      size_t text_bytes = 0;
      bool embedding = false;
      if (!version || version->object.lifecycle == model::LifecycleState::Deleted) {
        // A removal reaches every index, a catalog object's included.
        changes.push_back(Change{ev.koid, std::nullopt});
      } else if (!is_catalog_type(version->object.metadata.type_name)) {
        // Measured on the text the text adapter tokenizes: a copy, cheap
        // beside the tokenizing and indexing.
        text_bytes = model::ko_text(version->object).size();
        embedding = version->object.semantic && version->object.semantic->embedding;
        changes.push_back(Change{ev.koid, std::move(version->object)});
      }
      return ChangeWork{text_bytes, embedding};
    }));
    const std::optional<uint64_t> last_seq = end > at ? std::optional(events[end - 1].seq) : std::nullopt;
    {
      // No search reads the indexes from the first change of the piece
      // until it is recorded as applied: each sees the journal applied
      // whole up to some sequence, and nothing past its own stamp.
      std::unique_lock alone(inner_->guard, std::try_to_lock);
      if (!alone.owns_lock()) {
        // Searches read the indexes, perhaps a long one: a caller that
        // waits for this piece while holding what others wait for lets
        // go of it now (wait_while_unheld).
        set_held_by_searches(true);
        if (const auto& hook = kernel.tuning().piece_waits) hook();
        alone.lock();
        set_held_by_searches(false);
      }
      // Until the piece's sequence is recorded, the indexes are ahead of
      // applied_seq (for good, when the piece fails part-way).
      begin_change();
      ZK_CHECK(apply_piece(properties, changes, last_seq));
      if (end == at) break;  // no events: every target has committed
      at = end;
      applied(at);
    }
  } while (at < events.size());
  return {};
}

model::Result<void> IndexMaintainer::apply_piece(std::span<const std::shared_ptr<Index>> properties,
                                                 std::span<const Change> changes, std::optional<uint64_t> last_seq) {
  // The vectors, then the property indexes (none once the vectors fail).
  struct OthersApplied {
    model::Result<void> vectors;
    std::optional<model::KError> properties_failed;
  };
  OthersApplied others;
  auto apply_others = [&] {
    others.vectors = apply_changes(*vector_adapter_, changes);
    if (!others.vectors) return;
    for (const auto& index : properties) {
      if (auto applied = apply_changes(*index, changes); !applied) {
        others.properties_failed = applied.error();
        return;
      }
    }
  };
  // The text index commits, milliseconds whatever the piece's size, on
  // this thread at once; the other targets share nothing with it and each
  // sees the piece's changes in journal order, so inserting embeddings
  // goes on the thread beside it. A piece with no embedding to insert
  // (removals, objects without one) runs them here after the text: handing
  // them over and back would cost more than they take, and a search
  // waiting for the piece waits for both.
  const bool beside = std::ranges::any_of(
      changes, [](const Change& c) { return c.version && c.version->semantic && c.version->semantic->embedding; });
  if (beside) beside_->post(apply_others);
  model::Result<void> text_done;
  try {
    text_done = apply_changes(*text_adapter_, changes);
  } catch (...) {
    // The thread may be reading this frame's changes.
    if (beside) beside_->finish();
    throw;
  }
  if (beside) {
    beside_->finish();
  } else {
    apply_others();
  }
  // The first error in target order, as if they had been applied one after
  // the other.
  ZK_CHECK(others.vectors);
  ZK_CHECK(text_done);
  if (others.properties_failed) return std::unexpected(*others.properties_failed);
  if (last_seq) {
    vector_adapter_->set_applied_seq(*last_seq);
    text_adapter_->set_applied_seq(*last_seq);
    for (const auto& index : properties) index->set_applied_seq(*last_seq);
  }
  return {};
}

model::Result<void> IndexMaintainer::apply_changes(Index& target, std::span<const Change> changes) {
  for (const auto& change : changes) {
    if (change.version) {
      ZK_CHECK(target.upsert(change.koid, *change.version));
    } else {
      ZK_CHECK(target.remove(change.koid));
    }
  }
  return target.commit_batch();
}

IndexMaintainer::Drained IndexMaintainer::drain_batch(const kernel::Kernel& kernel,
                                                      std::span<const model::KnowledgeEvent> events) {
  Drained drained;
  // A stop is answered between pieces: the thread is joined once the piece
  // in hand is in every index, and the water mark a checkpoint then takes
  // is exactly what they hold.
  auto result = apply_pieces(
      kernel, events, [this] { return inner_->stop.load(); },
      [&](size_t applied) {
        {
          std::lock_guard lock(inner_->error_mu);
          inner_->applied_seq.store(events[applied - 1].seq);
          end_change();
          inner_->last_error.reset();
          drained.applied = applied;
        }
        notify_waiters();
      });
  if (!result) {
    {
      std::lock_guard lock(inner_->error_mu);
      inner_->last_error = result.error().to_string();
      drained.failed = true;
    }
    // Callers waiting give up on a failed batch.
    notify_waiters();
  }
  return drained;
}

void IndexMaintainer::run(ThreadState& st) {
  std::vector<model::KnowledgeEvent> pending;
  bool accepting = false;  // set by the first event past the start-up replay
  bool retry = false;      // the pending batch failed; nothing is received until it succeeds
  auto accept = [&](model::KnowledgeEvent ev) {
    // Until then an event at or below the replay's sequence was applied by
    // the replay already.
    if (accepting || ev.seq > st.start_seq) {
      pending.push_back(std::move(ev));
      accepting = true;
    }
  };
  auto drain = [&] {
    // What was applied goes; a failed piece and those after it are kept for
    // the retry, and a stop leaves the rest to the next start's replay.
    const Drained drained = drain_batch(st.kernel, pending);
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(drained.applied));
    retry = drained.failed;
  };
  // When the pending batch's first event came.
  auto first_at = std::chrono::steady_clock::now();
  while (!inner_->stop.load()) {
    if (retry) {
      std::this_thread::sleep_for(kRetryWait);
      if (inner_->stop.load()) break;
      drain();
      continue;
    }
    const auto& tuning = st.kernel.tuning();
    const auto idle = std::chrono::milliseconds(tuning.maintainer_idle_wait_ms.load());
    const auto gather = std::min(std::chrono::milliseconds(tuning.maintainer_gather_ms.load()), idle);
    // Idle, the thread wakes now and then only to see the stop flag; with
    // a batch begun, it waits for more only what is left of its gathering.
    auto wait = idle;
    if (!pending.empty()) {
      wait = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(first_at + gather -
                                                                            std::chrono::steady_clock::now()),
                      std::chrono::milliseconds(0));
    }
    auto ev = st.events.recv_timeout(wait);
    if (ev) {
      if (pending.empty()) first_at = std::chrono::steady_clock::now();
      accept(std::move(*ev));
      if (pending.empty()) continue;
      if (pending.size() < kMaintainerBatch && std::chrono::steady_clock::now() < first_at + gather) continue;
      // Writes go in as they come: a free thread applies a write at once,
      // and what came while it applied the last batch goes in as one batch,
      // so each index commits once for all of them and the thread gains on
      // writers that outpace it instead of falling behind by a commit per
      // write.
      while (pending.size() < kMaintainerMaxBatch) {
        auto more = st.events.try_recv();
        if (!more) break;
        accept(std::move(*more));
      }
      drain();
    } else if (ev.error() != common::RecvError::Disconnected) {
      // The gathering time is up, or a caller waits for the indexes (hurry).
      if (!pending.empty()) drain();
    } else {
      break;  // the kernel is gone
    }
  }
  // Whatever is pending is dropped: the next start replays it from the
  // journal.
}

model::Result<void> IndexMaintainer::stop() {
  inner_->stop.store(true);
  hurry();  // out of its receive now, not at its idle wake
  notify_waiters();
  std::thread handle;
  {
    std::lock_guard lock(inner_->handle_mu);
    handle = std::move(inner_->handle);
  }
  if (!handle.joinable()) return {};
  try {
    handle.join();
  } catch (const std::system_error& e) {
    handle.detach();
    return std::unexpected(model::KError::store(fmt::format("failed to join thread: {}", e.code().message())));
  }
  return {};
}

model::Result<void> IndexMaintainer::checkpoint(const kernel::Kernel& kernel, const fs::path& dir) {
  auto place = CheckpointPlace::at(dir);
  if (!place) {
    ZK_CHECK(stop());
    return common::fail(std::move(place).error());
  }
  return checkpoint(kernel, *place);
}

model::Result<void> IndexMaintainer::checkpoint(const kernel::Kernel& kernel, const CheckpointPlace& place) {
  const fs::path& dir = place.dir();
  ZK_CHECK(stop());
  const uint64_t water = applied_seq();
  const auto chain = ZK_TRY(journal_chain_at(kernel.repository(), water));
  if (!chain) {
    return std::unexpected(model::KError::store(fmt::format("checkpoint water {} has no journal entry", water)));
  }
  const auto properties = kernel.property_indexes();
  // Rewriting an unchanged checkpoint would cost a release the write of
  // every index for nothing.
  if (unchanged_since_start(kernel, dir, water, properties) &&
      checkpoint_holds(dir, water, *chain, *vectors_, *text_, properties))
    return remove_checkpoint_leftovers(place);
  return write_checkpoint(place, water, *chain, *vectors_, *text_, properties);
}

bool IndexMaintainer::unchanged_since_start(const kernel::Kernel& kernel, const fs::path& dir, uint64_t water,
                                            std::span<const std::shared_ptr<Index>> properties) const {
  if (!started_from_ || started_from_->dir != dir || started_from_->water != water) return false;
  // Every commit moves the journal head, and a batch that failed part-way
  // left applied_seq behind it.
  if (auto head = kernel.repository().current_seq(); !head || *head != water) return false;
  // An index declared, dropped or replaced since, or one not at the water
  // mark.
  if (!std::ranges::equal(properties, started_from_->properties)) return false;
  return std::ranges::all_of(properties, [water](const auto& index) { return index->applied_seq() == water; });
}

model::Result<std::optional<uint64_t>> IndexMaintainer::checkpoint_water(const fs::path& dir) {
  return index::checkpoint_water(dir);
}

void IndexMaintainer::notify_waiters() const {
  // Taken between the change and the notice, so a waiter that read the
  // old state is already waiting when it comes.
  { std::lock_guard seen(inner_->applied_mu); }
  inner_->applied_cv.notify_all();
}

void IndexMaintainer::set_held_by_searches(bool held) const {
  {
    std::lock_guard lock(inner_->applied_mu);
    inner_->held_by_searches = held;
  }
  if (held) inner_->applied_cv.notify_all();
}

IndexMaintainer::Waited IndexMaintainer::wait_for(uint64_t target, std::chrono::steady_clock::time_point deadline,
                                                  const std::function<bool()>& give_up,
                                                  std::optional<std::chrono::steady_clock::time_point> leave_at,
                                                  bool for_a_search) const {
  if (applied_seq() >= target) return Waited::Reached;
  // The kernel hands an event to the thread before the commit counts as
  // completed, so every event up to `target` is with the thread already:
  // one wake has it apply them at once. Polling instead would wake both
  // threads every few milliseconds for as long as the wait lasts, each
  // wake costing them CPU time and the indexes a piece of its own.
  hurry();
  auto next_hurry = std::chrono::steady_clock::now() + kWaitRecheck;
  while (applied_seq() < target) {
    const auto now = std::chrono::steady_clock::now();
    if (give_up() || now > deadline) return Waited::GaveUp;
    // A search does not wait for another search: once the piece it waits
    // for has waited the long-hold bound for one, the search answers at
    // what the indexes hold, beside it.
    const auto long_held_at = for_a_search ? inner_->guard.long_held_at() : std::nullopt;
    if (long_held_at && now >= *long_held_at) return Waited::GaveUp;
    if (leave_at) {
      // One held wait's time per piece: callers that take the lock one
      // after the other would otherwise each hold it for the same piece.
      const uint64_t applied = applied_seq();
      if (inner_->held_out_at.load() == applied) return Waited::Left;
      if (now >= *leave_at) {
        inner_->held_out_at.store(applied);
        return Waited::Left;
      }
    }
    if (now >= next_hurry) {
      // A wake the thread could not take (it was not running yet) is
      // given again.
      hurry();
      next_hurry = now + kWaitRecheck;
    }
    std::unique_lock lock(inner_->applied_mu);
    auto until = std::min(now + kWaitRecheck, deadline);
    if (leave_at) until = std::min(until, *leave_at);
    if (long_held_at) until = std::min(until, *long_held_at);
    // The piece waits, but the guard has no bound to give yet: the thread
    // has yet to queue for it, or every search let go and the thread has
    // yet to run. Waking at once for it would spin, at a core's cost, for
    // as long as the thread waits for one (milliseconds on busy cores).
    const bool unbounded = for_a_search && !leave_at && !long_held_at && inner_->held_by_searches;
    if (unbounded) until = std::min(until, now + kBoundRecheck);
    const bool woken = inner_->applied_cv.wait_until(lock, until, [&] {
      // A search not yet timing a piece's wait for searches starts to
      // once the piece waits.
      const bool piece_waits =
          inner_->held_by_searches && (leave_at || (for_a_search && !long_held_at && !unbounded));
      return applied_seq() >= target || piece_waits || give_up();
    });
    if (woken && leave_at && inner_->held_by_searches && applied_seq() < target && !give_up()) return Waited::Left;
  }
  return Waited::Reached;
}

model::Result<void> IndexMaintainer::wait_caught_up(const kernel::Kernel& kernel,
                                                    std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (wait_for(kernel.committed_seq(), deadline, [] { return false; }, std::nullopt, false) != Waited::Reached)
    return std::unexpected(model::KError::index_lag_exceeded());
  return {};
}

std::optional<IndexMaintainer::HeadWait> IndexMaintainer::wait_while_unheld(const kernel::Kernel& kernel,
                                                                            std::chrono::milliseconds timeout,
                                                                            std::chrono::milliseconds hold) const {
  // The head as of the last completed commit: the caller's own commits
  // are in it, and one held up in the store is not waited for.
  const auto now = std::chrono::steady_clock::now();
  const HeadWait rest{kernel.committed_seq(), now + timeout};
  if (failing()) return std::nullopt;
  if (wait_for(rest.target, rest.deadline, [this] { return failing(); }, now + hold, true) != Waited::Left)
    return std::nullopt;
  return rest;
}

bool IndexMaintainer::finish_wait(const HeadWait& rest) const {
  return wait_for(rest.target, rest.deadline, [this] { return failing(); }, std::nullopt, true) == Waited::Reached;
}

bool IndexMaintainer::catch_up(const kernel::Kernel& kernel, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  return wait_for(kernel.committed_seq(), deadline, [this] { return inner_->stop.load() || failing(); },
                  std::nullopt, false) == Waited::Reached;
}

bool IndexMaintainer::failing() const {
  std::lock_guard lock(inner_->error_mu);
  return inner_->last_error.has_value();
}

model::Result<uint64_t> IndexMaintainer::lag(const kernel::Kernel& kernel) const {
  const uint64_t head = ZK_TRY(kernel.repository().current_seq());
  const uint64_t applied = applied_seq();
  return head > applied ? head - applied : 0;
}

std::optional<uint64_t> IndexMaintainer::whole_through() const {
  if (inner_->change_epoch.load() & 1) return std::nullopt;
  return applied_seq();
}

void IndexMaintainer::hurry() const {
  std::lock_guard lock(inner_->handle_mu);
  if (inner_->waker) inner_->waker->wake();
}

model::Result<MaintainerStatus> IndexMaintainer::status(const kernel::Kernel& kernel) const {
  const uint64_t head = ZK_TRY(kernel.repository().current_seq());
  const uint64_t applied = applied_seq();
  std::optional<std::string> error;
  {
    std::lock_guard lock(inner_->error_mu);
    error = inner_->last_error;
  }
  return MaintainerStatus::of(std::move(error), applied, head);
}

std::unique_ptr<VectorScan> IndexMaintainer::vector_scan_at(const kernel::Kernel& kernel, uint64_t stamp,
                                                            std::span<const float> query,
                                                            std::optional<std::string_view> model) const {
  return vector_scan_reading_at(kernel, stamp, query, model, 0);
}

std::unique_ptr<VectorScan> IndexMaintainer::vector_scan_reading_at(const kernel::Kernel& kernel, uint64_t stamp,
                                                                    std::span<const float> query,
                                                                    std::optional<std::string_view> model,
                                                                    size_t reads) const {
  if (inner_->change_epoch.load() & 1) return nullptr;
  const uint64_t applied = applied_seq();
  if (applied == 0) return nullptr;
  auto& repo = kernel.repository();
  auto head = repo.journal_head();
  if (!head || !*head || (*head)->seq < applied) return nullptr;
  if ((*head)->seq == applied) {
    if ((*head)->commit_ts != stamp) return nullptr;
  } else {
    if ((*head)->seq - applied > kMaintainerBatch) return nullptr;
    auto events = repo.scan_events_after(applied - 1);
    if (!events || events->size() < 2) return nullptr;
    const model::KnowledgeEvent& last = (*events)[0];
    const model::KnowledgeEvent& next = (*events)[1];
    if (last.seq != applied || next.seq != applied + 1) return nullptr;
    if (last.ts > stamp || next.ts <= stamp) return nullptr;
  }
  return vectors_->scan_reading(query, model, reads);
}

std::optional<uint64_t> IndexMaintainer::vector_dim() const {
  auto health = vectors_->health();
  if (!health) return std::nullopt;
  return health->dim;
}

}  // namespace zelkor::index
