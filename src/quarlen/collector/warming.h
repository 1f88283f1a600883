#pragma once
// Warmers see every new searcher generation of a reader before it is used,
// and are told from a background thread when generations they saw have
// died. Warmers are held weakly: one its owner dropped is pruned at the next
// look. With no warmer (every reader of this system) warming returns at once
// and starts no thread.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "quarlen/collector/searcher.h"

namespace zelkor::quarlen::collector {

class Warmer {
 public:
  virtual ~Warmer() = default;
  virtual Result<void> warm_searcher(const Searcher& searcher) = 0;
  virtual void forget_dead_generations(const std::vector<std::shared_ptr<const SearcherGeneration>>& live) = 0;
};

// One reader's warming state, behind one mutex. It owns the
// "quarlen-warm-gc" thread, started at the first warming that finds a live
// warmer; the thread ticks once a second until the state is destroyed,
// which stops and joins it (or lets it finish on its own when the thread
// itself drops the last reference).
class WarmingState : public std::enable_shared_from_this<WarmingState> {
 public:
  static std::shared_ptr<WarmingState> create(size_t num_warming_threads, std::vector<std::weak_ptr<Warmer>> warmers,
                                              std::shared_ptr<GenerationInventory> inventory);
  ~WarmingState();
  WarmingState(const WarmingState&) = delete;
  WarmingState& operator=(const WarmingState&) = delete;

  // Runs the live warmers on the new generation: on this thread in order
  // (stopping at the first failure) with one warming thread or one warmer,
  // else on a pool of min(threads, warmers) threads "quarlen-warm-{}" built
  // for this generation.
  Result<void> warm_new_searcher_generation(const Searcher& searcher);
  // What the garbage-collection thread does at each tick: when a warmed
  // generation has died, tells every live warmer the live generations.
  void collect_dead_generations();

  bool gc_thread_started() const;
  size_t num_warmed_generations() const;

 private:
  struct GcStop {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;  // GUARDED_BY(mu)
  };
  WarmingState(size_t num_warming_threads, std::vector<std::weak_ptr<Warmer>> warmers,
               std::shared_ptr<GenerationInventory> inventory)
      : num_warming_threads_(num_warming_threads), warmers_(std::move(warmers)), inventory_(std::move(inventory)) {}
  // REQUIRES: mu_ held.
  std::vector<std::shared_ptr<Warmer>> pruned_warmers();
  Result<void> start_gc_thread_maybe();
  void collect_locked();

  mutable std::mutex mu_;
  size_t num_warming_threads_;
  std::vector<std::weak_ptr<Warmer>> warmers_;   // GUARDED_BY(mu_)
  std::unordered_set<uint64_t> warmed_ids_;      // GUARDED_BY(mu_)
  std::shared_ptr<GenerationInventory> inventory_;
  std::shared_ptr<GcStop> gc_stop_ = std::make_shared<GcStop>();
  std::thread gc_thread_;                        // GUARDED_BY(mu_)
};

}  // namespace zelkor::quarlen::collector
