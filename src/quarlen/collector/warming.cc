/*
 * Runs the registered warmers over each new searcher generation, remembers the ids it warmed, and
 * tells the warmers once one of them has left the inventory. Warming and the once-a-second check
 * both hold the state's mutex for their whole run, so a tick waits for a warming in progress. The
 * stop flag lives in a separately shared object with its own mutex, which lets the ticker sleep
 * without keeping the state alive.
 */
#include "quarlen/collector/warming.h"

#include <chrono>

#include "quarlen/common/named_thread.h"

namespace zelkor::quarlen::collector {

std::shared_ptr<WarmingState> WarmingState::create(size_t num_warming_threads,
                                                   std::vector<std::weak_ptr<Warmer>> warmers,
                                                   std::shared_ptr<GenerationInventory> inventory) {
  // The constructor is private, which rules out std::make_shared; the shared_ptr must exist before
  // warming, since the ticker is built from weak_from_this.
  return std::shared_ptr<WarmingState>(
      new WarmingState(num_warming_threads, std::move(warmers), std::move(inventory)));
}

WarmingState::~WarmingState() {
  {
    // Set under the ticker's mutex, so the change cannot fall between its test of the flag and its
    // sleep, where the notify would be lost.
    std::lock_guard lock(gc_stop_->mu);
    gc_stop_->stop = true;
  }
  gc_stop_->cv.notify_all();
  if (!gc_thread_.joinable()) return;
  // The thread held the last reference for its tick: it ends on its own.
  if (gc_thread_.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself. Once detached, its loop touches only its own captures, and the
    // shared stop flag outlives this object.
    gc_thread_.detach();
  } else {
    gc_thread_.join();
  }
}

std::vector<std::shared_ptr<Warmer>> WarmingState::pruned_warmers() {
  std::vector<std::shared_ptr<Warmer>> live;
  std::vector<std::weak_ptr<Warmer>> kept;
  for (const auto& w : warmers_) {
    if (auto s = w.lock()) {
      // The weak copy is taken before the next line moves `s` away.
      kept.push_back(s);
      live.push_back(std::move(s));
    }
  }
  warmers_ = std::move(kept);
  return live;
}

Result<void> WarmingState::start_gc_thread_maybe() {
  if (gc_thread_.joinable()) return {};
  std::weak_ptr<WarmingState> weak = weak_from_this();
  auto started = spawn_named_thread("quarlen-warm-gc", [weak, stop = gc_stop_] {
    while (true) {
      {
        // This lock must be gone before the tick: dropping the last reference there runs the
        // destructor on this thread, which takes the same mutex.
        std::unique_lock lock(stop->mu);
        if (stop->cv.wait_for(lock, std::chrono::seconds(1), [&] { return stop->stop; })) return;
      }
      if (auto state = weak.lock()) {
        try {
          state->collect_dead_generations();
        } catch (...) {
          // A failing warmer is not allowed to end the ticker; the engine
          // has no log sink to report it to.
        }
      }
    }
  });
  if (!started) return std::unexpected(QuarlenError::system_error("Failed to spawn warmer GC thread"));
  gc_thread_ = std::move(*started);
  return {};
}

Result<void> WarmingState::warm_new_searcher_generation(const Searcher& searcher) {
  std::lock_guard lock(mu_);
  const std::vector<std::shared_ptr<Warmer>> warmers = pruned_warmers();
  if (warmers.empty()) return {};
  ZK_CHECK(start_gc_thread_maybe());
  // Recorded before the warmers run, so a generation whose warming fails halfway is still reported
  // when it dies.
  warmed_ids_.insert(searcher.generation().generation_id);
  const size_t n = std::min(num_warming_threads_, warmers.size());
  if (n <= 1) {
    for (const auto& w : warmers) ZK_CHECK(w->warm_searcher(searcher));
    return {};
  }
  const Executor pool = ZK_TRY(Executor::multi_thread(n, "quarlen-warm-"));
  ZK_CHECK(pool.map([&](const std::shared_ptr<Warmer>& w) -> Result<bool> {
                  ZK_CHECK(w->warm_searcher(searcher));
                  return true;
                },
                std::span<const std::shared_ptr<Warmer>>(warmers)));
  return {};
}

void WarmingState::collect_dead_generations() {
  std::lock_guard lock(mu_);
  collect_locked();
}

void WarmingState::collect_locked() {
  const auto live = inventory_->list();
  std::unordered_set<uint64_t> live_ids;
  for (const auto& g : live) live_ids.insert(g->generation_id);
  bool any_dead = false;
  // With 1, 2 and 3 warmed and 2 and 3 live, the missing 1 triggers the call and the set becomes 2
  // and 3. If a warmer throws, the set stays as it was and the next tick tries again.
  for (uint64_t id : warmed_ids_) any_dead = any_dead || !live_ids.contains(id);
  if (!any_dead) return;
  for (const auto& w : pruned_warmers()) w->forget_dead_generations(live);
  warmed_ids_ = std::move(live_ids);
}

bool WarmingState::gc_thread_started() const {
  std::lock_guard lock(mu_);
  return gc_thread_.joinable();
}

size_t WarmingState::num_warmed_generations() const {
  std::lock_guard lock(mu_);
  return warmed_ids_.size();
}

}  // namespace zelkor::quarlen::collector
