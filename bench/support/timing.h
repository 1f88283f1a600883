#pragma once
// Timing helpers every benchmark shares: the clock, elapsed seconds, one
// timed call, the calling thread's CPU time and the median of repeated runs.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace zelkor::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Seconds one call of `f` takes.
template <class F>
double time_it(F&& f) {
  const auto t0 = Clock::now();
  f();
  return seconds_since(t0);
}

// CPU seconds the calling thread has used: a single-threaded measure that
// other work on a shared machine does not inflate.
inline double thread_cpu_now() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}
inline double thread_cpu_since(double t0) { return thread_cpu_now() - t0; }

// The middle value; for an even count the mean of the two middle values.
// 0 for no values.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace zelkor::bench
