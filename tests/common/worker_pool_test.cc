#include "common/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace zelkor::common {
namespace {

// Every task runs once, on a worker the pool names, however many runs
// follow one another and whatever their sizes.
TEST(WorkerPool, RunsEveryTaskOnceOnANamedWorker) {
  for (size_t workers : {1, 2, 5}) {
    WorkerPool pool(workers);
    ASSERT_GE(pool.workers(), 1u);
    ASSERT_LE(pool.workers(), workers);
    for (size_t count : {0, 1, 2, 7, 300, 3}) {
      std::vector<std::atomic<int>> runs(count);
      std::atomic<bool> bad_worker{false};
      pool.run(count, [&](size_t worker, size_t task) {
        if (worker >= pool.workers()) bad_worker = true;
        runs[task].fetch_add(1);
      });
      EXPECT_FALSE(bad_worker) << workers << " workers, " << count << " tasks";
      for (size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << "task " << i << " of " << count;
    }
  }
}

// A task's exception reaches the caller once the run has ended, and the
// pool serves the next run.
TEST(WorkerPool, RethrowsATasksExceptionAndGoesOn) {
  WorkerPool pool(3);
  EXPECT_THROW(pool.run(50,
                        [](size_t, size_t task) {
                          if (task == 17) throw std::runtime_error("task 17");
                        }),
               std::runtime_error);
  std::atomic<size_t> ran{0};
  pool.run(40, [&](size_t, size_t) { ran.fetch_add(1); });
  EXPECT_EQ(ran.load(), 40u);
}

TEST(WorkerPool, AffinityCountsAtLeastOneProcessor) { EXPECT_GE(affinity_cpus(), 1u); }

}  // namespace
}  // namespace zelkor::common
