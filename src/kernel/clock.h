#pragma once
// The kernel's time source. Every reading of wall-clock time by the kernel
// and the query interpreter goes through a Clock, so tests can drive time.

#include <chrono>
#include <cstdint>

namespace zelkor::kernel {

class Clock {
 public:
  virtual ~Clock() = default;
  // Unix milliseconds. Safe to call from any thread.
  virtual uint64_t millis() const = 0;
};

// The system's real-time clock.
class SystemClock final : public Clock {
 public:
  uint64_t millis() const override;
};

// Unix milliseconds of `t`; a time before the epoch reads 0.
uint64_t unix_millis(std::chrono::system_clock::time_point t);

}  // namespace zelkor::kernel
