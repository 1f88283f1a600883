/*
 * Issues strictly increasing commit stamps and tracks the newest completed one, both under one
 * mutex.
 */
#include "kernel/hlc.h"

namespace zelkor::kernel {

uint64_t Hlc::now(const Clock& clock) {
  std::lock_guard lock(mu_);
  const uint64_t ms = clock.millis();
  // With last_ at (5 << 16) + 3, reading 5 or 4 gives (5 << 16) + 4; reading 6 gives 6 << 16.
  last_ = ms > (last_ >> 16) ? ms << 16 : last_ + 1;
  return last_;
}

uint64_t Hlc::last() const {
  std::lock_guard lock(mu_);
  return last_;
}

void Hlc::complete(uint64_t stamp) {
  std::lock_guard lock(mu_);
  if (stamp > completed_) completed_ = stamp;
}

uint64_t Hlc::completed() const {
  std::lock_guard lock(mu_);
  return completed_;
}

}  // namespace zelkor::kernel
