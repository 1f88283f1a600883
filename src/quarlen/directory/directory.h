#pragma once
// Directory: where every file of a full-text index lives. The engine creates,
// reads, replaces, deletes, locks and watches its files only through this
// interface; RamDirectory keeps them in memory, MmapDirectory in a folder,
// ManagedDirectory wraps either and tracks what it created.
//
// A Directory object is a handle: box_clone gives another handle on the same
// state, and every operation may be called from any thread. Paths are plain
// file names relative to the directory.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quarlen/common/error.h"
#include "quarlen/common/file_slice.h"
#include "quarlen/common/meta_filepath.h"
#include "quarlen/common/writer.h"
#include "quarlen/directory/watch.h"

namespace zelkor::quarlen {

// The description of a lock: its file and whether acquiring waits.
struct Lock {
  std::string_view filepath;
  bool is_blocking = false;
};

// Constants like these are read by threads that may run while the process
// exits, so none of them has a destructor.
static_assert(std::is_trivially_destructible_v<Lock>);

// Taken by the index writer when it is created; fails at once when busy.
inline constexpr Lock INDEX_WRITER_LOCK{".quarlen-writer.lock", false};
// Taken around a reload of meta.json and by the file garbage collection.
inline constexpr Lock META_LOCK{".quarlen-meta.lock", true};

// What releasing an acquired lock does; the guard's one action.
class LockRelease {
 public:
  virtual ~LockRelease() = default;
};

// An acquired lock, held exactly as long as the guard lives. Movable, not
// copyable.
class DirectoryLock {
 public:
  explicit DirectoryLock(std::unique_ptr<LockRelease> release) : release_(std::move(release)) {}
  DirectoryLock(DirectoryLock&&) noexcept = default;
  DirectoryLock& operator=(DirectoryLock&&) noexcept = default;

 private:
  std::unique_ptr<LockRelease> release_;
};

// What open_write returns: an 8192-byte buffered writer over the file.
using WritePtr = std::unique_ptr<BufferedWriter>;

class Directory {
 public:
  virtual ~Directory() = default;

  // Another handle on the same files.
  virtual std::unique_ptr<Directory> box_clone() const = 0;
  // The debug text, e.g. RamDirectory or MmapDirectory("/abs/path").
  virtual std::string fmt() const = 0;
  // The whole file as a shared handle.
  virtual std::expected<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::filesystem::path& path) const = 0;
  // The whole file as a slice.
  virtual std::expected<FileSlice, OpenReadError> open_read(const std::filesystem::path& path) const = 0;
  // Removes the file (the interface's `delete`). Readers that hold its bytes
  // keep them.
  virtual std::expected<void, DeleteError> delete_file(const std::filesystem::path& path) const = 0;
  virtual std::expected<bool, OpenReadError> exists(const std::filesystem::path& path) const = 0;
  // Creates the file, failing with FileAlreadyExists when it exists. The
  // writer must be flushed or terminated before it is dropped; what becomes
  // visible when is each implementation's.
  virtual std::expected<WritePtr, OpenWriteError> open_write(const std::filesystem::path& path) const = 0;
  // The whole content; for the small records meta.json and .managed.json.
  virtual std::expected<std::vector<uint8_t>, OpenReadError> atomic_read(const std::filesystem::path& path) const = 0;
  // Replaces the file whole: readers see the old or the new content, never a
  // mix, and once this returns the new content survives a crash.
  [[nodiscard]] virtual IoResult<void> atomic_write(const std::filesystem::path& path,
                                                    std::span<const uint8_t> data) const = 0;
  [[nodiscard]] virtual IoResult<void> sync_directory() const = 0;
  virtual std::expected<DirectoryLock, LockError> acquire_lock(const Lock& lock) const = 0;
  // Runs `callback` after each change of meta.json while the handle lives.
  virtual Result<WatchHandle> watch(WatchCallback callback) const = 0;

  // Removes what an interrupted atomic_write may have left behind; a
  // directory without such leftovers does nothing. Called when an index
  // opens over the directory, never while one of its atomic_writes runs.
  [[nodiscard]] virtual IoResult<void> remove_temporary_files() const { return {}; }
};

// How a blocking lock waits between attempts; tests put a recorder here.
using LockSleep = std::function<void(std::chrono::milliseconds)>;

inline constexpr int kBlockingLockAttempts = 101;
inline constexpr std::chrono::milliseconds kBlockingLockPause{100};

// The lock of a directory without native file locks: held by whoever
// created the lock file through open_write (whose existence check and
// creation must be one step), released by deleting it. A blocking lock makes
// up to 101 attempts with a `sleep` of `pause` after each busy one but the
// last (a sleep may end early, when the lock file goes); an I/O error ends
// the attempts at once.
std::expected<DirectoryLock, LockError> acquire_lock_by_creation(const Directory& directory, const Lock& lock,
                                                                 const LockSleep& sleep,
                                                                 std::chrono::milliseconds pause = kBlockingLockPause);

}  // namespace zelkor::quarlen
