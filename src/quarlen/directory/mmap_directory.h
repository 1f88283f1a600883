#pragma once
// MmapDirectory: the files of an index in a folder of the local file system.
// Reads map whole files read-only and share one mapping between concurrent
// readers; writes go to files created for the purpose; atomic_write replaces
// its target by renaming a synced temporary file and then syncs the folder;
// locks are flock(2) locks, which exclude other processes and other opens of
// the lock file in this one; a watcher thread polls meta.json once the first
// callback is registered.
//
// Errors name the path passed in, relative to the folder, except those of
// get_file_handle and open_read, which name the full path.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "quarlen/directory/directory.h"
#include "quarlen/directory/file_ops.h"
#include "quarlen/directory/file_watcher.h"
#include "quarlen/directory/path_hash.h"

namespace zelkor::quarlen {

struct MmapDirectoryOptions {
  FileWatcherOptions watcher;
  std::shared_ptr<const FileOps> ops = FileOps::os();
};

// Temporary files of atomic_write: ".tmp" and kTempSuffixLen characters
// from A-Z, a-z and 0-9.
inline constexpr std::string_view kTempPrefix = ".tmp";
inline constexpr size_t kTempSuffixLen = 6;
inline constexpr int kMaxTempNames = 65536;
bool is_temporary_file_name(std::string_view name);

class MmapDirectory final : public Directory {
 public:
  // Opens an existing folder; creates nothing and starts no thread.
  static std::expected<MmapDirectory, OpenDirectoryError> open(const std::filesystem::path& path,
                                                               MmapDirectoryOptions options = {});

  // The canonical absolute path of the folder; for a folder reached
  // through a descriptor ("/proc/self/fd/{n}/..."), that descriptor's name
  // and the canonical rest below it, so that the folder is reached
  // wherever it moves while held.
  const std::filesystem::path& root() const;

  std::unique_ptr<Directory> box_clone() const override { return std::make_unique<MmapDirectory>(*this); }
  // MmapDirectory("/canonical/root")
  std::string fmt() const override;
  std::expected<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::filesystem::path& path) const override;
  std::expected<FileSlice, OpenReadError> open_read(const std::filesystem::path& path) const override;
  std::expected<void, DeleteError> delete_file(const std::filesystem::path& path) const override;
  std::expected<bool, OpenReadError> exists(const std::filesystem::path& path) const override;
  std::expected<WritePtr, OpenWriteError> open_write(const std::filesystem::path& path) const override;
  std::expected<std::vector<uint8_t>, OpenReadError> atomic_read(const std::filesystem::path& path) const override;
  IoResult<void> atomic_write(const std::filesystem::path& path, std::span<const uint8_t> data) const override;
  IoResult<void> sync_directory() const override;
  std::expected<DirectoryLock, LockError> acquire_lock(const Lock& lock) const override;
  Result<WatchHandle> watch(WatchCallback callback) const override;
  // Removes the regular files whose names have the temporary-file shape.
  IoResult<void> remove_temporary_files() const override;

  struct Inner;

 private:
  explicit MmapDirectory(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace zelkor::quarlen
