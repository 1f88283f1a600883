#pragma once
// The guard that keeps the indexes still while searches read them: searches
// hold it shared, the maintainer holds it alone while it applies a piece.
// It prefers the maintainer: once the maintainer asks, searches that arrive
// wait for its piece, so a stream of searches that overlap one another
// cannot keep the indexes behind the journal for ever. Searches never
// exclude one another; one that arrives while the maintainer waits waits
// only for the piece, which waits only for the searches already reading.
//
// Not recursive: a thread that holds it shared must not ask for it again
// (with the maintainer waiting in between, it would wait on itself).

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zelkor::index {

class IndexGuard {
 public:
  // Shared: returns once no piece is being applied or waiting to be.
  void lock_shared() {
    std::unique_lock lock(mu_);
    ++readers_waiting_;
    readable_.wait(lock, [this] { return !writing_ && writers_waiting_ == 0; });
    --readers_waiting_;
    ++readers_;
  }
  void unlock_shared() {
    bool last;
    {
      std::lock_guard lock(mu_);
      last = --readers_ == 0 && writers_waiting_ != 0;
    }
    if (last) writable_.notify_all();
  }

  // Alone at once, or false when a search holds it or a piece is applied.
  bool try_lock() {
    std::lock_guard lock(mu_);
    if (writing_ || readers_ != 0) return false;
    writing_ = true;
    return true;
  }
  // Alone: returns once every search that held it shared has let it go.
  void lock() {
    std::unique_lock lock(mu_);
    ++writers_waiting_;
    writable_.wait(lock, [this] { return !writing_ && readers_ == 0; });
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

  // Whether a writer waits for searches to let go, and whether a search
  // waits for a writer (tests watch who holds up whom).
  bool writer_waiting() const {
    std::lock_guard lock(mu_);
    return writers_waiting_ != 0 && readers_ != 0;
  }
  bool reader_waiting() const {
    std::lock_guard lock(mu_);
    return readers_waiting_ != 0;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable readable_;
  std::condition_variable writable_;
  uint64_t readers_ = 0;          // GUARDED_BY(mu_)
  uint64_t readers_waiting_ = 0;  // GUARDED_BY(mu_)
  uint64_t writers_waiting_ = 0;  // GUARDED_BY(mu_)
  bool writing_ = false;          // GUARDED_BY(mu_)
};

}  // namespace zelkor::index
