/*
 * Runs submitted tasks on worker threads that share one queue, guarded by one mutex and signalled
 * by one condition variable. Destroying the pool raises a flag and wakes every worker; a worker
 * leaves only when the flag is up and the queue is empty, so queued tasks still run.
 */
#include "quarlen/index/executor.h"

#include <fmt/format.h>

#include "quarlen/common/named_thread.h"

namespace zelkor::quarlen {

IoResult<std::unique_ptr<ThreadPool>> ThreadPool::start(size_t num_threads, std::string_view prefix) {
  std::vector<std::string> names;
  for (size_t i = 0; i < num_threads; ++i) names.push_back(fmt::format("{}{}", prefix, i));
  return start_named(names);
}

IoResult<std::unique_ptr<ThreadPool>> ThreadPool::start_named(std::span<const std::string> names) {
  std::unique_ptr<ThreadPool> pool(new ThreadPool());
  for (const std::string& name : names) {
    // On failure the pool's destructor stops and joins what was started.
    pool->threads_.push_back(ZK_TRY(spawn_named_thread(name, [p = pool.get()] { p->run(); })));
  }
  return pool;
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, or a worker between testing the condition and going to sleep could miss
    // the wake-up.
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void ThreadPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void ThreadPool::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left to run
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs unlocked, so other workers can take tasks and a task may itself submit more.
    task();
  }
}

Result<Executor> Executor::multi_thread(size_t num_threads, std::string_view prefix) {
  // A pool without threads would never run what it is given.
  if (num_threads == 0) return std::unexpected(QuarlenError::system_error("a thread pool needs at least one thread"));
  auto pool = ThreadPool::start(num_threads, prefix);
  if (!pool) return std::unexpected(QuarlenError::system_error(pool.error().to_string()));
  return Executor(std::shared_ptr<ThreadPool>(std::move(*pool)));
}

}  // namespace zelkor::quarlen
