#pragma once
// The guard that keeps the indexes still while searches read them: searches
// hold it shared, the maintainer holds it alone while it applies a piece.
// It prefers the maintainer: once the maintainer asks, searches that arrive
// wait for its piece, so a stream of searches that overlap one another
// cannot keep the indexes behind the journal for ever. But a search never
// waits for another search: once a search holding the guard has held it
// for the long-hold bound while the piece waits, the piece waits for a long
// search, and searches that arrive read beside it at the state the indexes
// hold (which the piece does not change until every reader has let go).
// Searches shorter than the bound keep the piece first, so only searches
// that keep overlapping one another for longer than it can keep the piece
// out; meanwhile the indexes trail the journal and searches say so.
//
// Not recursive: a thread that holds it shared must not ask for it again
// (with the maintainer waiting in between, it would wait on itself).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zelkor::index {

class IndexGuard {
 public:
  using Clock = std::chrono::steady_clock;
  // Longer than a short search takes, busy cores included; far shorter
  // than a search over every object of a large store.
  static constexpr std::chrono::milliseconds kLongHold{10};

  // Shared: returns once no piece is being applied, and none waits for it
  // or the piece waits for a search that has held it for the long-hold
  // bound.
  void lock_shared() {
    std::unique_lock lock(mu_);
    ++readers_waiting_;
    for (;;) {
      if (!writing_ && (writers_waiting_ == 0 || long_held(Clock::now()))) break;
      if (writing_ || holders_.empty()) {
        readable_.wait(lock);  // a piece goes in: it is what is waited for
      } else {
        readable_.wait_until(lock, oldest() + long_hold_);
      }
    }
    --readers_waiting_;
    holders_.push_back(Holder{std::this_thread::get_id(), Clock::now()});
  }
  // REQUIRES: the calling thread holds it shared.
  void unlock_shared() {
    bool last;
    {
      std::lock_guard lock(mu_);
      const auto me = std::ranges::find(holders_, std::this_thread::get_id(), &Holder::thread);
      // A hold let go by another thread than took it: some hold goes.
      holders_.erase(me != holders_.end() ? me : holders_.begin());
      last = holders_.empty() && writers_waiting_ != 0;
    }
    if (last) writable_.notify_all();
  }

  // Alone at once, or false when a search holds it or a piece is applied.
  bool try_lock() {
    std::lock_guard lock(mu_);
    if (writing_ || !holders_.empty()) return false;
    writing_ = true;
    return true;
  }
  // Alone: returns once every search that held it shared has let it go.
  void lock() {
    std::unique_lock lock(mu_);
    ++writers_waiting_;
    writable_.wait(lock, [this] { return !writing_ && holders_.empty(); });
    --writers_waiting_;
    writing_ = true;
  }
  void unlock() {
    {
      std::lock_guard lock(mu_);
      writing_ = false;
    }
    writable_.notify_all();
    readable_.notify_all();
  }

  // While a piece waits for searches to let go: when the search holding
  // it longest will have held it for the long-hold bound (past, once it
  // has). None when no piece waits or no search holds it.
  std::optional<Clock::time_point> long_held_at() const {
    std::lock_guard lock(mu_);
    if (writers_waiting_ == 0 || holders_.empty()) return std::nullopt;
    return oldest() + long_hold_;
  }

  // Whether a writer waits for searches to let go, and whether a search
  // waits for a writer (tests watch who holds up whom).
  bool writer_waiting() const {
    std::lock_guard lock(mu_);
    return writers_waiting_ != 0 && !holders_.empty();
  }
  bool reader_waiting() const {
    std::lock_guard lock(mu_);
    return readers_waiting_ != 0;
  }
  // Tests set the bound to tell a short search from a long one at will.
  void set_long_hold(std::chrono::milliseconds bound) {
    std::lock_guard lock(mu_);
    long_hold_ = bound;
  }

 private:
  struct Holder {
    std::thread::id thread;
    Clock::time_point since;
  };
  // REQUIRES: mu_ held, holders_ not empty.
  Clock::time_point oldest() const {
    return std::ranges::min(holders_, {}, &Holder::since).since;
  }
  // REQUIRES: mu_ held.
  bool long_held(Clock::time_point now) const { return !holders_.empty() && now >= oldest() + long_hold_; }

  mutable std::mutex mu_;
  std::condition_variable readable_;
  std::condition_variable writable_;
  std::vector<Holder> holders_;   // GUARDED_BY(mu_); the searches holding it shared
  uint64_t readers_waiting_ = 0;  // GUARDED_BY(mu_)
  uint64_t writers_waiting_ = 0;  // GUARDED_BY(mu_)
  bool writing_ = false;          // GUARDED_BY(mu_)
  std::chrono::milliseconds long_hold_ = kLongHold;  // GUARDED_BY(mu_)
};

}  // namespace zelkor::index
