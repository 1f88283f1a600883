#pragma once
// A shared_ptr that one thread replaces while others take copies of it.
// A mutex rather than std::atomic<std::shared_ptr>: libstdc++ 12's atomic
// load lets go of its internal lock with a relaxed decrement, so the copy it
// took is not ordered before a replacing store on weakly ordered machines
// (ThreadSanitizer reports it as a race).

#include <memory>
#include <mutex>
#include <utility>

namespace zelkor::common {

template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> value) : value_(std::move(value)) {}

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // The replaced value is let go outside the lock: its destructor may be long.
  void store(std::shared_ptr<T> value) {
    std::shared_ptr<T> replaced;
    {
      std::lock_guard lock(mu_);
      replaced = std::exchange(value_, std::move(value));
    }
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;  // GUARDED_BY(mu_)
};

}  // namespace zelkor::common
