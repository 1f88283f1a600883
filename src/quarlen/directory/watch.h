#pragma once
// Watch callbacks: a reader registers a function with a directory and gets a
// WatchHandle; for as long as the handle lives, the directory runs the
// function after each change of meta.json. The list holds weak references
// only, so destroying the handle is the whole of unregistering.
//
// A broadcast runs the live callbacks, in order, on a new thread named
// "watch-callbacks". The list owns those threads: it joins finished ones at
// the next broadcast and every one of them when it is destroyed, except the
// thread that destroys it (a callback that dropped the last owner), which
// then finishes on its own, holding its own copies of the callbacks.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "quarlen/common/future_result.h"

namespace zelkor::quarlen {

// A shared, thread-safe function with no arguments and no result.
class WatchCallback {
 public:
  template <class F>
    requires std::is_invocable_r_v<void, F&>
  explicit WatchCallback(F f) : f_(std::make_shared<const std::function<void()>>(std::move(f))) {}

  void operator()() const { (*f_)(); }

 private:
  std::shared_ptr<const std::function<void()>> f_;
};

// The registration of one callback; movable, not copyable. An empty handle
// registers nothing.
class WatchHandle {
 public:
  WatchHandle() = default;
  explicit WatchHandle(std::shared_ptr<const WatchCallback> record) : record_(std::move(record)) {}
  static WatchHandle empty() { return {}; }

  WatchHandle(WatchHandle&&) noexcept = default;
  WatchHandle& operator=(WatchHandle&&) noexcept = default;
  WatchHandle(const WatchHandle&) = delete;
  WatchHandle& operator=(const WatchHandle&) = delete;

 private:
  std::shared_ptr<const WatchCallback> record_;
};

// The text a broadcast's waiter gets when a callback throws.
inline constexpr std::string_view kCallbackPanicked = "One of the callback panicked.";

class WatchCallbackList {
 public:
  WatchCallbackList() = default;
  WatchCallbackList(const WatchCallbackList&) = delete;
  WatchCallbackList& operator=(const WatchCallbackList&) = delete;
  // Joins every broadcast thread but the current one.
  ~WatchCallbackList();

  WatchHandle subscribe(WatchCallback callback);

  // Runs every live callback once, in registration order, on a new thread;
  // the result completes when all have run, or fails with SystemError
  // kCallbackPanicked when one throws (the rest of that broadcast is
  // skipped). With no live callback it completes at once and starts
  // nothing. Dead entries are dropped here: the last entry moves into the
  // place of each.
  FutureResult<void> broadcast();

  // Whether the calling thread is one of this list's broadcast threads.
  bool on_broadcast_thread() const;

  // The number of entries, dead ones included (until the next broadcast).
  size_t len() const;

 private:
  struct Runner {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Joins the runners whose body has ended. REQUIRES: threads_mu_ held.
  void reap_finished();

  mutable std::mutex mu_;  // guards router_
  std::vector<std::weak_ptr<const WatchCallback>> router_;
  // Held while a runner is started and recorded, so on_broadcast_thread
  // sees a runner from its first instruction on.
  mutable std::mutex threads_mu_;
  std::vector<Runner> runners_;  // guarded by threads_mu_
};

}  // namespace zelkor::quarlen
