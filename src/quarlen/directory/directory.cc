/*
 * Implements a lock as the existence of a file. acquire_lock_by_creation tries to create the file
 * through try_acquire, pausing between busy attempts, and on success returns a guard whose
 * destructor deletes it.
 */
#include "quarlen/directory/directory.h"

namespace zelkor::quarlen {
namespace {

// Deletes the lock file through its own directory handle on release. A
// failed deletion is not reported: the guard is gone either way, and the
// engine keeps no log.
class DirectoryLockGuard final : public LockRelease {
 public:
  DirectoryLockGuard(std::unique_ptr<Directory> directory, std::filesystem::path path)
      : directory_(std::move(directory)), path_(std::move(path)) {}
  // Runs before the members are destroyed, so the directory handle is still usable for the
  // deletion.
  ~DirectoryLockGuard() override { (void)directory_->delete_file(path_); }

 private:
  std::unique_ptr<Directory> directory_;
  std::filesystem::path path_;
};

enum class Attempt { Acquired, Busy };

// An existing file is an ordinary outcome, Busy, which the caller may retry; other failures become
// a LockError.
std::expected<Attempt, LockError> try_acquire(const Directory& directory, const std::filesystem::path& path) {
  auto writer = directory.open_write(path);
  if (!writer) {
    if (writer.error().is<OpenWriteError::FileAlreadyExists>()) return Attempt::Busy;
    // The dereference relies on IoError being the only alternative left once FileAlreadyExists is
    // ruled out.
    return std::unexpected(LockError::IoError{writer.error().get_if<OpenWriteError::IoError>()->io_error});
  }
  // The lock file has no content, but open_write requires a flush before its writer is dropped, as
  // happens on return.
  if (auto flushed = (*writer)->flush(); !flushed) return std::unexpected(LockError::IoError{flushed.error()});
  return Attempt::Acquired;
}

}  // namespace

std::expected<DirectoryLock, LockError> acquire_lock_by_creation(const Directory& directory, const Lock& lock,
                                                                 const LockSleep& sleep,
                                                                 std::chrono::milliseconds pause) {
  // The guard needs its own handle because it may outlive the caller's directory object. It is
  // moved out only on success, which ends the loop.
  auto attempts_dir = directory.box_clone();
  const std::filesystem::path path(lock.filepath);
  const int attempts = lock.is_blocking ? kBlockingLockAttempts : 1;
  for (int i = 0; i < attempts; ++i) {
    auto outcome = try_acquire(*attempts_dir, path);
    if (!outcome) return std::unexpected(outcome.error());
    if (*outcome == Attempt::Acquired) {
      return DirectoryLock(std::make_unique<DirectoryLockGuard>(std::move(attempts_dir), path));
    }
    if (i + 1 < attempts) sleep(pause);
  }
  return std::unexpected(LockError::LockBusy{});
}

}  // namespace zelkor::quarlen
