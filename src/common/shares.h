#pragma once
// Work split into shares run side by side.

#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace zelkor::common {

// f(0) .. f(shares - 1), each share on a helper thread beside the caller,
// which runs share 0 and every share whose helper could not be started:
// a machine out of threads runs them all here rather than fail.
template <class F>
void in_shares(size_t shares, F f) {
  std::vector<std::thread> helpers;
  size_t t = 1;
  for (; t < shares; ++t) {
    try {
      helpers.emplace_back(f, t);
    } catch (const std::system_error&) {
      break;
    }
  }
  f(size_t{0});
  for (size_t rest = t; rest < shares; ++rest) f(rest);
  for (auto& h : helpers) h.join();
}

}  // namespace zelkor::common
