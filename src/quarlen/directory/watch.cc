/*
 * Keeps weak references to watch callbacks and runs the live ones on a thread of their own for
 * each broadcast. A broadcast first takes strong references under `mu_`, then starts and records
 * its thread under `threads_mu_`; the callbacks run with neither lock held. Each thread raises a
 * flag as its last step, which lets a later broadcast join it without waiting for callbacks.
 */
#include "quarlen/directory/watch.h"

#include "quarlen/common/named_thread.h"

namespace zelkor::quarlen {

WatchCallbackList::~WatchCallbackList() {
  // The threads are taken out under the lock but joined after its release: a running callback may
  // call on_broadcast_thread, which needs the same lock.
  std::vector<Runner> runners;
  {
    std::lock_guard lock(threads_mu_);
    runners.swap(runners_);
  }
  const auto self = std::this_thread::get_id();
  for (Runner& r : runners) {
    if (!r.thread.joinable()) continue;
    if (r.thread.get_id() == self) {
      r.thread.detach();
    } else {
      r.thread.join();
    }
  }
}

WatchHandle WatchCallbackList::subscribe(WatchCallback callback) {
  auto record = std::make_shared<const WatchCallback>(std::move(callback));
  {
    std::lock_guard lock(mu_);
    router_.push_back(record);
  }
  // The handle gets the strong reference and the list keeps a weak one, so the entry dies with the
  // handle once no broadcast holds a copy.
  return WatchHandle(std::move(record));
}

size_t WatchCallbackList::len() const {
  std::lock_guard lock(mu_);
  return router_.size();
}

bool WatchCallbackList::on_broadcast_thread() const {
  const auto self = std::this_thread::get_id();
  std::lock_guard lock(threads_mu_);
  for (const Runner& r : runners_) {
    if (r.thread.get_id() == self) return true;
  }
  return false;
}

void WatchCallbackList::reap_finished() {
  const auto self = std::this_thread::get_id();
  std::erase_if(runners_, [&](Runner& r) {
    // A runner that broadcasts from inside a callback must not join itself.
    if (!r.done->load() || r.thread.get_id() == self) return false;
    r.thread.join();
    return true;
  });
}

FutureResult<void> WatchCallbackList::broadcast() {
  std::vector<std::shared_ptr<const WatchCallback>> live;
  {
    std::lock_guard lock(mu_);
    size_t i = 0;
    while (i < router_.size()) {
      if (auto cb = router_[i].lock()) {
        live.push_back(std::move(cb));
        ++i;
      } else {
        // `i` stays put so that the entry moved here is checked next: with A, dead, C, entry C
        // lands at index 1 and is then locked.
        router_[i] = std::move(router_.back());
        router_.pop_back();
      }
    }
  }
  auto [future, sender] = FutureResult<void>::create(std::string(kCallbackPanicked));
  if (live.empty()) {
    sender.send({});
    return std::move(future);
  }

  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(threads_mu_);
  reap_finished();
  auto thread = spawn_named_thread(
      "watch-callbacks", [live = std::move(live), sender = std::move(sender), done]() mutable {
        try {
          for (auto& cb : live) {
            (*cb)();
            cb.reset();  // a callback may hold the last owner of something
          }
          sender.send({});
        } catch (...) {
          // The sender goes unsent: the waiter reads kCallbackPanicked.
        }
        // Releasing a callback may destroy the list itself, so this comes before the flag is
        // raised, and the flag is shared, not a member the thread reaches through the list.
        live.clear();
        { auto unsent = std::move(sender); }
        done->store(true);
      });
  // A thread that cannot start leaves the sender destroyed unsent inside the
  // discarded body, so the waiter reads kCallbackPanicked.
  if (thread) runners_.push_back({std::move(*thread), std::move(done)});
  return std::move(future);
}

}  // namespace zelkor::quarlen
