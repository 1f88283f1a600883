/*
 * Converts system-clock time points to whole Unix milliseconds.
 */
#include "kernel/clock.h"

namespace zelkor::kernel {

uint64_t unix_millis(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // A negative count cast to unsigned would become enormous.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t SystemClock::millis() const { return unix_millis(std::chrono::system_clock::now()); }

}  // namespace zelkor::kernel
