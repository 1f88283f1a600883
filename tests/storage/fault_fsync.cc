/*
 * Replaces fsync and fdatasync for the process: each call meets the armed fault first, then
 * PowerLoss, and reaches the C library only when neither claims it. The fault state is held in
 * atomics, so threads may sync while a test arms or disarms.
 */
#include "fault_fsync.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>

#include "power_loss.h"

namespace zelkor::testing {
namespace {
std::atomic<FsyncFault> g_which{FsyncFault::None};
std::atomic<int> g_err{EIO};
std::atomic<uint64_t> g_injected{0};
std::atomic<uint64_t> g_skip{0};

// True when this call must fail (errno already set).
bool inject(int fd) {
  FsyncFault which = g_which.load();
  if (which == FsyncFault::None) return false;
  struct stat st;
  // A descriptor that cannot be examined is not failed here; the call goes on.
  if (::fstat(fd, &st) != 0) return false;
  bool hit = which == FsyncFault::All || (which == FsyncFault::Directories && S_ISDIR(st.st_mode)) ||
             (which == FsyncFault::RegularFiles && S_ISREG(st.st_mode));
  if (!hit) return false;
  for (uint64_t left = g_skip.load(); left > 0;) {
    if (g_skip.compare_exchange_weak(left, left - 1)) return false;
  }
  g_injected.fetch_add(1);
  errno = g_err.load();
  return true;
}

using SyncFn = int (*)(int);
SyncFn real(const char* name) { return reinterpret_cast<SyncFn>(::dlsym(RTLD_NEXT, name)); }
}  // namespace

void arm_fsync_fault(FsyncFault which, int err, uint64_t skip) {
  g_err.store(err);
  g_skip.store(skip);
  g_which.store(which);
}

uint64_t fsync_faults_injected() { return g_injected.load(); }

}  // namespace zelkor::testing

extern "C" int fsync(int fd) {
  if (zelkor::testing::inject(fd)) return -1;
  // Under a simulated power cut the sync is recorded, not made.
  if (zelkor::testing::PowerLoss::note_sync(fd)) return 0;
  // RTLD_NEXT skips this definition, which a plain lookup could find again and recurse into. The
  // static keeps the result after the first lookup.
  static auto fn = zelkor::testing::real("fsync");
  return fn(fd);
}

extern "C" int fdatasync(int fd) {
  if (zelkor::testing::inject(fd)) return -1;
  if (zelkor::testing::PowerLoss::note_sync(fd)) return 0;
  static auto fn = zelkor::testing::real("fdatasync");
  return fn(fd);
}
