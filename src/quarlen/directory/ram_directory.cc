/*
 * Implements a directory held in memory: a map from path to file content behind one reader-writer
 * lock. Each write puts a new slice into the map instead of editing bytes, so a reader needs the
 * lock just to find its slice. open_write registers an empty file and returns a buffered writer
 * whose flush publishes through Inner::write, as atomic_write does. Locks are files as well:
 * acquire_lock goes through acquire_lock_by_creation, and delete_file wakes the threads that wait
 * for such a file to go.
 */
#include "quarlen/directory/ram_directory.h"

#include <mutex>

namespace zelkor::quarlen {
namespace {

// The writer of one file. Bytes stay private until a flush, which publishes
// the whole buffer as the file's content. Dropped with unflushed bytes, it
// publishes nothing more: those bytes are lost (a writer must be flushed or
// terminated first).
class VecWriter final : public TerminatingWrite {
 public:
  VecWriter(std::filesystem::path path, std::shared_ptr<RamDirectory::Inner> directory)
      : path_(std::move(path)), directory_(std::move(directory)) {}

  IoResult<size_t> write(std::span<const uint8_t> buf) override {
    is_flushed_ = false;
    buffer_.insert(buffer_.end(), buf.begin(), buf.end());
    return buf.size();
  }
  // The buffer is kept after publishing, so flushing "ab", writing "c" and flushing again
  // publishes "ab" and then "abc".
  IoResult<void> flush() override {
    is_flushed_ = true;
    std::unique_lock lock(directory_->mu);
    directory_->write(path_, buffer_);
    return {};
  }
  IoResult<void> terminate_ref() override { return flush(); }

 private:
  std::filesystem::path path_;
  std::shared_ptr<RamDirectory::Inner> directory_;
  std::vector<uint8_t> buffer_;
  bool is_flushed_ = true;
};

}  // namespace

bool RamDirectory::Inner::write(const std::filesystem::path& path, std::span<const uint8_t> data) {
  FileSlice file(std::vector<uint8_t>(data.begin(), data.end()));
  // insert_or_assign reports true for a new path, hence the negation below. Slices handed out
  // earlier keep the old content, since the entry is replaced.
  auto [it, inserted] = fs.insert_or_assign(path, std::move(file));
  return !inserted;
}

RamDirectory::RamDirectory(LockSleep lock_sleep, std::chrono::milliseconds lock_pause)
    : inner_(std::make_shared<Inner>(std::move(lock_sleep), lock_pause)) {}

std::expected<FileSlice, OpenReadError> RamDirectory::open_read(const std::filesystem::path& path) const {
  std::shared_lock lock(inner_->mu);
  auto it = inner_->fs.find(path);
  if (it == inner_->fs.end()) return std::unexpected(OpenReadError::FileDoesNotExist{path});
  return it->second;
}

std::expected<std::shared_ptr<const FileHandle>, OpenReadError> RamDirectory::get_file_handle(
    const std::filesystem::path& path) const {
  FileSlice slice = ZK_TRY(open_read(path));
  return std::make_shared<FileSlice>(std::move(slice));
}

std::expected<void, DeleteError> RamDirectory::delete_file(const std::filesystem::path& path) const {
  std::unique_lock lock(inner_->mu);
  if (inner_->fs.erase(path) == 0) return std::unexpected(DeleteError::FileDoesNotExist{path});
  inner_->deleted.notify_all();
  return {};
}

std::expected<bool, OpenReadError> RamDirectory::exists(const std::filesystem::path& path) const {
  std::shared_lock lock(inner_->mu);
  return inner_->fs.contains(path);
}

std::expected<WritePtr, OpenWriteError> RamDirectory::open_write(const std::filesystem::path& path) const {
  {
    // The check and the registration are one step: the file-creation lock
    // relies on it.
    std::unique_lock lock(inner_->mu);
    if (inner_->fs.contains(path)) return std::unexpected(OpenWriteError::FileAlreadyExists{path});
    inner_->write(path, {});
  }
  return std::make_unique<BufferedWriter>(std::make_unique<VecWriter>(path, inner_));
}

std::expected<std::vector<uint8_t>, OpenReadError> RamDirectory::atomic_read(const std::filesystem::path& path) const {
  // open_read has released the lock before the bytes are copied; published content does not
  // change, so the copy needs none.
  FileSlice slice = ZK_TRY(open_read(path));
  auto bytes = slice.read_all_bytes();
  if (!bytes) return std::unexpected(OpenReadError::IoError{bytes.error(), path});
  auto view = bytes->as_span();
  return std::vector<uint8_t>(view.begin(), view.end());
}

IoResult<void> RamDirectory::atomic_write(const std::filesystem::path& path, std::span<const uint8_t> data) const {
  {
    std::unique_lock lock(inner_->mu);
    inner_->write(path, data);
  }
  // The broadcast follows the store, so callbacks start with the new content already in the map.
  // One that needs `mu` waits until this scope ends, and broadcast does not wait for it, because
  // it joins just the threads whose work is done.
  if (path == std::filesystem::path(META_FILEPATH)) {
    std::unique_lock lock(inner_->mu);
    // The callbacks run on their own thread; the write does not wait.
    (void)inner_->watch_router.broadcast();
  }
  return {};
}

std::expected<DirectoryLock, LockError> RamDirectory::acquire_lock(const Lock& lock) const {
  if (inner_->lock_sleep) return acquire_lock_by_creation(*this, lock, inner_->lock_sleep, inner_->lock_pause);
  const std::filesystem::path file(lock.filepath);
  Inner& inner = *inner_;
  // Stands in for the sleep between attempts. It refers to the local `file` and to the shared
  // state without owning them, so it must not outlive this call.
  LockSleep wait_for_release = [&inner, &file](std::chrono::milliseconds pause) {
    std::unique_lock held(inner.mu);
    // The file may have gone since the failed attempt; the next attempt can then follow at once,
    // and no wait is counted.
    if (!inner.fs.contains(file)) return;
    ++inner.lock_waits;
    inner.deleted.wait_for(held, pause, [&] { return !inner.fs.contains(file); });
  };
  return acquire_lock_by_creation(*this, lock, wait_for_release, inner.lock_pause);
}

uint64_t RamDirectory::lock_waits() const {
  std::shared_lock lock(inner_->mu);
  return inner_->lock_waits;
}

Result<WatchHandle> RamDirectory::watch(WatchCallback callback) const {
  std::unique_lock lock(inner_->mu);
  return inner_->watch_router.subscribe(std::move(callback));
}

}  // namespace zelkor::quarlen
