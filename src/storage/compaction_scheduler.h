#pragma once
// When compaction runs, and how writers are held back while flushed data
// piles up faster than it is compacted.
//
// After every write the engine checks the trigger; when it holds it raises
// the compactor's pending flag, and the compactor thread compacts until the
// trigger no longer holds, then clears the flag. A writer whose batch is
// durable and applied, and that then finds a request pending while the
// level-0 bytes exceed the back-pressure limit, waits for that flag to clear
// before it returns, whatever the runs' outcome: compaction errors never
// reach a writer. A writer never waits on a compactor thread that has ended.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "storage/base/format.h"
#include "storage/base/stats.h"
#include "storage/compaction_run.h"

namespace zelkor::storage {

// The trigger inputs, read together under the State read lock.
struct TriggerInputs {
  uint64_t segment_count = 0;
  uint64_t level0_count = 0;
  uint64_t level0_bytes = 0;
  uint64_t level1_bytes = 0;
};

struct TriggerSettings {
  uint64_t trigger = 4;  // level-0 segments; 0 switches compaction off
  uint64_t ratio = 1;    // 0: the count alone decides
  uint64_t backpressure_bytes = 256ull << 20;  // 0: writers are never held back
};

// Level-0 count at least `trigger` and, when both the level-1 bytes and the
// ratio are non-zero, level-0 bytes at least level-1 bytes / ratio.
bool compaction_trigger_holds(const TriggerSettings& settings, const TriggerInputs& in);

// Shared between writers, the compactor thread and shutdown. Its mutex is
// never taken with the State lock held.
class CompactorSignal {
 public:
  // Sets pending and wakes the thread; returns whether it was already set.
  bool raise();
  bool pending() const;

  // Waits while pending is set; returns at once when nothing is pending,
  // after shutdown, or when the compactor thread has ended.
  void wait_while_pending();

  // Thread side: waits for pending or shutdown; false means shut down.
  bool wait_for_work();
  // Ends a busy period: pending clears and every held-back writer wakes.
  void clear_pending();
  // The thread is gone without being shut down: waiters fail from now on.
  void mark_stopped(std::string why);

  void shutdown();
  bool is_shutdown() const { return shutdown_.load(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;                // guarded by mu_
  std::optional<std::string> stopped_;  // guarded by mu_
  std::atomic<bool> shutdown_{false};
};

// The compactor thread. Owned by the engine, which constructs it at open and
// destroys it (shutdown + join) before anything the hooks touch goes away.
class Compactor {
 public:
  struct Hooks {
    // The trigger inputs as they stand now (takes the State read lock).
    std::function<TriggerInputs()> read_inputs;
    // One compaction run.
    std::function<Result<CompactionReport>()> run;
  };

  Compactor(TriggerSettings settings, Hooks hooks, std::shared_ptr<WriteStats> write_stats);
  ~Compactor();
  Compactor(const Compactor&) = delete;
  Compactor& operator=(const Compactor&) = delete;

  // Called after a committed write: holds the writer back while a request
  // is pending and `seen.level0_bytes` exceeds the back-pressure limit.
  void hold_back(const TriggerInputs& seen);
  // Called after a write whose trigger check held: raises the request.
  void request();

  // Sets shutdown, releases held-back writers and joins the thread; a run
  // in progress finishes first. Idempotent.
  void shutdown();

  const TriggerSettings& settings() const { return settings_; }
  CompactorSignal& signal() { return signal_; }

 private:
  void run_thread();

  TriggerSettings settings_;
  Hooks hooks_;
  std::shared_ptr<WriteStats> write_stats_;
  CompactorSignal signal_;
  std::thread thread_;  // joined by shutdown()
};

}  // namespace zelkor::storage
