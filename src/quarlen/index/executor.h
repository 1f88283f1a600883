#pragma once
// Executor: where the engine runs a batch of independent tasks. The single
// thread form runs them on the calling thread, in order; the pool form runs
// them on a fixed set of named threads. Either way `map` returns the results
// in the order of the items.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quarlen/common/error.h"

namespace zelkor::quarlen {

// A fixed set of worker threads taking tasks from one queue. The pool owns
// its threads: destroying it lets the queued tasks finish, then joins them.
class ThreadPool {
 public:
  // Threads named `prefix` followed by 0, 1, ...; fails when the system
  // cannot start one (the threads already started are joined).
  static IoResult<std::unique_ptr<ThreadPool>> start(size_t num_threads, std::string_view prefix);
  // One thread per name, each named exactly so.
  static IoResult<std::unique_ptr<ThreadPool>> start_named(std::span<const std::string> names);
  ~ThreadPool();

  void submit(std::function<void()> task);
  size_t num_threads() const { return threads_.size(); }

 private:
  ThreadPool() = default;
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;
};

class Executor {
 public:
  // Runs every task on the calling thread.
  static Executor single_thread() { return Executor(nullptr); }
  // A pool of exactly `num_threads` threads named prefix0, prefix1, ...;
  // SystemError with the pool's text when it cannot be built.
  static Result<Executor> multi_thread(size_t num_threads, std::string_view prefix);

  bool is_single_thread() const { return pool_ == nullptr; }

  // Applies `f` to every item and returns the results in item order; the
  // first error in item order is returned once every task has ended.
  // `f` returns Result<R>.
  template <class T, class F>
  auto map(F&& f, std::span<const T> items) const
      -> Result<std::vector<typename std::invoke_result_t<F&, const T&>::value_type>> {
    using R = typename std::invoke_result_t<F&, const T&>::value_type;
    std::vector<R> out;
    out.reserve(items.size());
    if (pool_ == nullptr) {
      for (const T& item : items) out.push_back(ZK_TRY(f(item)));
      return out;
    }
    std::vector<std::optional<Result<R>>> results(items.size());
    std::latch done(static_cast<std::ptrdiff_t>(items.size()));
    for (size_t i = 0; i < items.size(); ++i) {
      pool_->submit([&, i] {
        results[i].emplace(f(items[i]));
        done.count_down();
      });
    }
    done.wait();
    for (auto& r : results) out.push_back(ZK_TRY(std::move(*r)));
    return out;
  }

 private:
  explicit Executor(std::shared_ptr<ThreadPool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<ThreadPool> pool_;  // shared by copies; null for the single thread form
};

}  // namespace zelkor::quarlen
