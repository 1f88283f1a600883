#pragma once
// A few threads kept for work split into tasks, so that a caller that
// splits often (a batch of graph inserts every few milliseconds) does not
// start and join threads each time.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zelkor::common {

// The processors this thread may run on (its CPU affinity), at least 1.
size_t affinity_cpus();

class WorkerPool {
 public:
  // `workers` workers in all: the caller of run and workers - 1 threads
  // (fewer when the system refuses to start them; the caller then does
  // their share). The threads are owned by the pool and joined by its
  // destructor.
  explicit WorkerPool(size_t workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Workers that run tasks: the threads started and the caller.
  size_t workers() const { return threads_.size() + 1; }

  // Runs task(worker, i) once for every i in [0, count) and returns when
  // all have run. `worker` (below workers()) names the worker running the
  // task, so a task may use per-worker working memory; the caller is worker
  // 0. Which worker runs which task depends on timing. One run at a time;
  // an exception thrown by a task is rethrown here once every task ended.
  void run(size_t count, const std::function<void(size_t worker, size_t task)>& task);

 private:
  void serve(size_t worker);
  // Takes tasks of the current run until none is left.
  void take_tasks(size_t worker);

  std::mutex mu_;
  std::condition_variable start_;  // a run began, or the pool stops
  std::condition_variable done_;   // a thread finished its part of a run
  const std::function<void(size_t, size_t)>* task_ = nullptr;  // GUARDED_BY(mu_) while a run lasts
  size_t count_ = 0;        // GUARDED_BY(mu_)
  size_t next_ = 0;         // GUARDED_BY(mu_): the next task to hand out
  size_t round_ = 0;        // GUARDED_BY(mu_): runs begun
  size_t busy_ = 0;         // GUARDED_BY(mu_): threads still in the current run
  bool stop_ = false;       // GUARDED_BY(mu_)
  std::exception_ptr failed_;  // GUARDED_BY(mu_): the first exception of the run
  std::vector<std::thread> threads_;
};

}  // namespace zelkor::common
