#pragma once
// Waiting in a test for what another thread or process does, with a bound,
// so that what never happens fails the test rather than hanging it.

#include <chrono>
#include <functional>
#include <thread>

namespace zelkor::testing {

// Polls `done` until it holds (true) or `limit` has passed (false). The
// default limit is generous: a loaded shared machine can stall a thread for
// seconds, and the limit only bounds how long a real hang takes to fail.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zelkor::testing
