/*
 * Hands out task indexes from a shared counter under one mutex, which is released while a task
 * runs. A run publishes a new round, wakes the threads and works beside them as worker 0. It then
 * waits for every thread to leave the round before clearing the state and rethrowing the first
 * failure.
 */
#include "common/worker_pool.h"

#include <sched.h>

#include <system_error>
#include <utility>

namespace zelkor::common {

size_t affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

WorkerPool::WorkerPool(size_t workers) {
  for (size_t w = 1; w < workers; ++w) {
    try {
      threads_.emplace_back([this, w] { serve(w); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  start_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::take_tasks(size_t worker) {
  std::unique_lock lock(mu_);
  while (next_ < count_) {
    const size_t i = next_++;
    const auto* task = task_;
    lock.unlock();
    try {
      (*task)(worker, i);
    } catch (...) {
      lock.lock();
      if (!failed_) failed_ = std::current_exception();
      next_ = count_;  // the rest is not run
      continue;
    }
    lock.lock();
  }
}

void WorkerPool::serve(size_t worker) {
  size_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // Comparing rounds keeps a notify sent before this thread began waiting from being lost.
      start_.wait(lock, [&] { return stop_ || round_ != seen; });
      if (stop_) return;
      seen = round_;
    }
    take_tasks(worker);
    {
      std::lock_guard lock(mu_);
      --busy_;
    }
    done_.notify_one();
  }
}

void WorkerPool::run(size_t count, const std::function<void(size_t, size_t)>& task) {
  if (count == 0) return;
  // Here an exception leaves at once, skipping the remaining tasks.
  if (threads_.empty() || count == 1) {
    for (size_t i = 0; i < count; ++i) task(0, i);
    return;
  }
  {
    std::lock_guard lock(mu_);
    task_ = &task;
    count_ = count;
    next_ = 0;
    // Counts even threads that will find no task left, so `task` outlives every read of task_.
    busy_ = threads_.size();
    failed_ = nullptr;
    ++round_;
  }
  start_.notify_all();
  take_tasks(0);
  std::exception_ptr failed;
  {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return busy_ == 0; });
    task_ = nullptr;
    count_ = 0;
    next_ = 0;
    failed = std::exchange(failed_, nullptr);
  }
  if (failed) std::rethrow_exception(failed);
}

}  // namespace zelkor::common
