#pragma once
// The storage tests' file system: the operating system's, under faults a
// test arms. It is installed for the whole test executable, so every file
// the engine touches goes through it. A sync under a tree that PowerLoss
// watches is recorded there instead of made, and a change there is noted
// first (its overwritten pages kept) or, once the process is "dead", fails
// (power_loss.h).

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "storage/base/file.h"

namespace zelkor::testing {

// Which syncs an armed sync fault fails.
enum class FsyncFault { None, Directories, RegularFiles, All };

// While armed, syncs of the chosen kind fail with `err`; the first `skip`
// that match go through.
void arm_fsync_fault(FsyncFault which, int err = EIO, uint64_t skip = 0);
// Syncs failed on purpose since the process began.
uint64_t fsync_faults_injected();

// Arms for one scope.
class FsyncFaultGuard {
 public:
  explicit FsyncFaultGuard(FsyncFault which, int err = EIO, uint64_t skip = 0) { arm_fsync_fault(which, err, skip); }
  ~FsyncFaultGuard() { arm_fsync_fault(FsyncFault::None); }
  FsyncFaultGuard(const FsyncFaultGuard&) = delete;
  FsyncFaultGuard& operator=(const FsyncFaultGuard&) = delete;
};

// One-shot faults on the file named `name` (the last path component), each
// failing with EIO.
enum class FileFault : uint8_t {
  ShortWrite,  // the next write writes half of its bytes, then fails
  FailSync,    // the next sync fails, having made nothing durable
  FailTruncate,
};
void fail_next(const std::string& name, FileFault fault);
// Drops every armed one-shot fault.
void clear_file_faults();

// Runs `action` once, on the removing thread, just before the first removal
// of an entry whose name starts with `prefix`, by path or through a
// directory held open: the moment a thread preempted between a check and
// its unlink leaves to another. Replaces any action armed before.
void before_removal(const std::string& prefix, std::function<void()> action);

// Runs `action` once, on the syncing thread, just before the next sync of a
// file named `name` (the last path component): where a test holds a writer
// in the sync of its log. Replaces any action armed before; an empty one
// disarms it.
void before_sync(const std::string& name, std::function<void()> action);

// Runs `action` once, on the querying thread, right after the `nth` (from
// 1) status query of exactly `path` from now on: for a store's directory,
// the moment just after the engine checked that it still stands at its
// name. Replaces any action armed before.
void after_status(const std::filesystem::path& path, uint64_t nth, std::function<void()> action);

}  // namespace zelkor::testing
