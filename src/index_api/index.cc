/*
 * Derives a maintainer's status from an error and two journal sequences, and waits for the lag to
 * reach 0 by polling.
 */
#include "index_api/index.h"

#include <thread>

namespace zelkor::index {

MaintainerStatus MaintainerStatus::of(std::optional<std::string> last_error, uint64_t applied_seq,
                                      uint64_t head_seq) {
  MaintainerStatus s;
  // An error outranks the sequences: with one set, applied 7 of head 7 is still Failed.
  s.state = last_error                ? MaintainerState::Failed
            : applied_seq >= head_seq ? MaintainerState::CaughtUp
                                      : MaintainerState::Behind;
  s.last_error = std::move(last_error);
  s.applied_seq = applied_seq;
  s.head_seq = head_seq;
  // The sequences are unsigned, so applied 9 with head 7 would wrap without this test; it gives 0.
  s.lag = head_seq > applied_seq ? head_seq - applied_seq : 0;
  return s;
}

model::Result<void> IndexMaintainerApi::wait_lag_zero(const kernel::Kernel& kernel,
                                                      std::chrono::milliseconds timeout) const {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // `this->` is needed because the new local hides the method of the same name.
    auto lag = this->lag(kernel);
    if (!lag) return std::unexpected(std::move(lag).error());
    if (*lag == 0) return {};
    // The clock is checked after the reading, so a lag that reads 0 succeeds even when the timeout
    // has already passed.
    if (std::chrono::steady_clock::now() - start > timeout) {
      return std::unexpected(model::KError::index_lag_exceeded());
    }
    hurry();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace zelkor::index
