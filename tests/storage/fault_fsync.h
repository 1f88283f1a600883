#pragma once
// Fault injection for the storage tests: while armed, fsync and fdatasync of
// the chosen kind of descriptor fail with the chosen errno. The storage test
// executable defines fsync/fdatasync itself (fault_fsync.cc), which takes
// precedence over the C library's for every caller in the process; unarmed,
// the calls go straight to the C library.

#include <cerrno>
#include <cstdint>

namespace zelkor::testing {

enum class FsyncFault { None, Directories, RegularFiles, All };

// The first `skip` calls that match go through; the ones after them fail.
void arm_fsync_fault(FsyncFault which, int err = EIO, uint64_t skip = 0);
// Number of fsync/fdatasync calls failed on purpose since the process began.
uint64_t fsync_faults_injected();

// Arms for one scope.
class FsyncFaultGuard {
 public:
  explicit FsyncFaultGuard(FsyncFault which, int err = EIO, uint64_t skip = 0) { arm_fsync_fault(which, err, skip); }
  ~FsyncFaultGuard() { arm_fsync_fault(FsyncFault::None); }
  FsyncFaultGuard(const FsyncFaultGuard&) = delete;
  FsyncFaultGuard& operator=(const FsyncFaultGuard&) = delete;
};

}  // namespace zelkor::testing
