#pragma once
// Helpers for tests that hold a writer at a crash park point: the park point
// is chosen through an environment variable and announced by a marker file.

#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "support/eventually.h"

namespace zelkor::testing {

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// Waits until `p` exists (the writer has parked), up to `limit`. The limit is
// generous because a parked writer first syncs files, which on a busy shared
// disk has taken over five seconds; it only bounds how long a real hang takes
// to fail.
inline bool wait_for_file(const std::filesystem::path& p,
                          std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return eventually([&p] { return std::filesystem::exists(p); }, limit);
}

}  // namespace zelkor::testing
