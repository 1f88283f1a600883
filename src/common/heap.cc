/*
 * Fixes, once per process, the size from which glibc's malloc turns to mmap; elsewhere it does
 * nothing.
 */
#include "common/heap.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zelkor::common {

void keep_large_blocks_off_the_heap() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    // mallopt would override a threshold given in the environment, so one found there stands.
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr) return;
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables != nullptr && std::strstr(tunables, "glibc.malloc.mmap_threshold") != nullptr) return;
    (void)::mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
  });
#endif
}

}  // namespace zelkor::common
