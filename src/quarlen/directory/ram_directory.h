#pragma once
// RamDirectory: every file in memory, shared by all handles, writers and
// readers; nothing survives the process. A file is an immutable byte vector
// that readers share without copying; a writer publishes the file's whole
// content at each flush. Writing meta.json with atomic_write runs the watch
// callbacks on their own thread, without waiting for them.
//
// A busy blocking lock waits until its file is deleted (or the pause ends),
// not the whole pause: every holder is in this process, so a release can
// wake the waiters at once, and a lock taken after each commit would
// otherwise keep the next one waiting for most of a pause.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "quarlen/directory/directory.h"
#include "quarlen/directory/path_hash.h"

namespace zelkor::quarlen {

class RamDirectory final : public Directory {
 public:
  // A blocking lock waits for the lock file's release for at most
  // `lock_pause` between its attempts; a `lock_sleep` given replaces that
  // wait (tests record the waits with it).
  explicit RamDirectory(LockSleep lock_sleep = {}, std::chrono::milliseconds lock_pause = kBlockingLockPause);

  std::unique_ptr<Directory> box_clone() const override { return std::make_unique<RamDirectory>(*this); }
  std::string fmt() const override { return "RamDirectory"; }
  std::expected<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::filesystem::path& path) const override;
  std::expected<FileSlice, OpenReadError> open_read(const std::filesystem::path& path) const override;
  std::expected<void, DeleteError> delete_file(const std::filesystem::path& path) const override;
  std::expected<bool, OpenReadError> exists(const std::filesystem::path& path) const override;
  // Registers an empty file at once; the writer publishes at each flush.
  std::expected<WritePtr, OpenWriteError> open_write(const std::filesystem::path& path) const override;
  std::expected<std::vector<uint8_t>, OpenReadError> atomic_read(const std::filesystem::path& path) const override;
  IoResult<void> atomic_write(const std::filesystem::path& path, std::span<const uint8_t> data) const override;
  IoResult<void> sync_directory() const override { return {}; }
  std::expected<DirectoryLock, LockError> acquire_lock(const Lock& lock) const override;
  Result<WatchHandle> watch(WatchCallback callback) const override;

  // How many waits for a lock's release have begun, over every handle.
  uint64_t lock_waits() const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

// The state every handle and writer shares. Lock order: `mu`, then the
// watch list's own lock.
struct RamDirectory::Inner {
  Inner(LockSleep sleep, std::chrono::milliseconds pause) : lock_sleep(std::move(sleep)), lock_pause(pause) {}

  // Stores a copy of `data` as the file at `path`; true when it replaced one.
  // REQUIRES: `mu` held exclusively.
  bool write(const std::filesystem::path& path, std::span<const uint8_t> data);

  mutable std::shared_mutex mu;
  std::unordered_map<std::filesystem::path, FileSlice, PathHash> fs;  // guarded by mu
  WatchCallbackList watch_router;
  // Notified after every deletion, with `mu` held: a lock's waiter checks
  // for its file and waits under `mu`, so no release goes unseen.
  std::condition_variable_any deleted;
  uint64_t lock_waits = 0;  // guarded by mu
  const LockSleep lock_sleep;
  const std::chrono::milliseconds lock_pause;
};

}  // namespace zelkor::quarlen
