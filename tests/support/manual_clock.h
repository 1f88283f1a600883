#pragma once
// A kernel clock that reads whatever the test last set.

#include <atomic>
#include <cstdint>

#include "kernel/clock.h"

namespace zelkor::testing {

class ManualClock final : public kernel::Clock {
 public:
  explicit ManualClock(uint64_t ms = 1'700'000'000'000) : ms_(ms) {}
  uint64_t millis() const override { return ms_.load(); }
  void set(uint64_t ms) { ms_.store(ms); }
  void advance(uint64_t ms) { ms_.fetch_add(ms); }

 private:
  std::atomic<uint64_t> ms_;
};

}  // namespace zelkor::testing
