#pragma once
// ManagedDirectory: the directory an index works through. It wraps another
// directory and adds two things. It records every file it creates in
// .managed.json, so that garbage collection can later delete exactly the
// files no segment uses; and it ends every file written through open_write
// with the engine's footer, which open_read checks and strips, so readers
// above it see the body alone.
//
// .managed.json is the set as compact JSON, an array of names, and a line
// feed: ["meta.json","a.idx"]. It has no footer and is always replaced
// whole through the wrapped directory's atomic_write. Names starting with
// "." (lock files, .managed.json itself) are never managed.

#include <filesystem>
#include <memory>
#include <set>
#include <shared_mutex>
#include <span>
#include <string_view>

#include "quarlen/directory/directory.h"

namespace zelkor::quarlen {

inline constexpr std::string_view MANAGED_FILEPATH = ".managed.json";

// The index formats whose files this engine reads.
inline constexpr uint32_t kMinReadableIndexFormat = 4;
inline constexpr uint32_t kMaxReadableIndexFormat = 7;

struct MetaInformation {
  std::set<std::filesystem::path> managed_paths;
};

// The managed set shared by every copy of one managed directory. Writers of
// the set hold `mu` exclusively across the change, the save and any sync,
// so saves never interleave.
struct SharedMetaInformation {
  mutable std::shared_mutex mu;
  MetaInformation info;  // guarded by mu
};

// Writes `managed_paths` as .managed.json through `directory`. A name that is
// not UTF-8 fails with InvalidData "path contains invalid UTF-8 characters".
// REQUIRES: the set's lock held.
[[nodiscard]] IoResult<void> save_managed_paths(const Directory& directory,
                                                const std::set<std::filesystem::path>& managed_paths);

class ManagedDirectory final : public Directory {
 public:
  // Removes what interrupted atomic_writes left in the wrapped directory, then
  // reads .managed.json (absent: an empty set). A file that is not a JSON
  // array of strings is DataCorruption naming .managed.json.
  static Result<ManagedDirectory> wrap(std::unique_ptr<Directory> directory);

  // Adds `path` to the set and saves the set when the name is new; syncs
  // the wrapped directory when the set has just received its first name. On
  // a failed save the name stays in the set in memory.
  [[nodiscard]] IoResult<void> register_file_as_managed(const std::filesystem::path& path) const;
  // The same for several names at once, with one save: a writer that is
  // about to create a segment's files lists them all before the first.
  [[nodiscard]] IoResult<void> register_files_as_managed(std::span<const std::filesystem::path> paths) const;

  const Directory& wrapped() const { return *directory_; }
  const std::shared_ptr<SharedMetaInformation>& meta_informations() const { return meta_informations_; }

  std::unique_ptr<Directory> box_clone() const override;
  std::string fmt() const override;
  std::expected<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::filesystem::path& path) const override;
  // The body of the file, its footer checked and removed.
  std::expected<FileSlice, OpenReadError> open_read(const std::filesystem::path& path) const override;
  // The name stays in the managed set.
  std::expected<void, DeleteError> delete_file(const std::filesystem::path& path) const override {
    return directory_->delete_file(path);
  }
  std::expected<bool, OpenReadError> exists(const std::filesystem::path& path) const override {
    return directory_->exists(path);
  }
  // Registers the name, then opens the file; terminating the writer appends
  // the footer.
  std::expected<WritePtr, OpenWriteError> open_write(const std::filesystem::path& path) const override;
  std::expected<std::vector<uint8_t>, OpenReadError> atomic_read(const std::filesystem::path& path) const override {
    return directory_->atomic_read(path);
  }
  // Registers the name, then writes the file as it is (no footer).
  IoResult<void> atomic_write(const std::filesystem::path& path, std::span<const uint8_t> data) const override;
  IoResult<void> sync_directory() const override { return directory_->sync_directory(); }
  std::expected<DirectoryLock, LockError> acquire_lock(const Lock& lock) const override {
    return directory_->acquire_lock(lock);
  }
  Result<WatchHandle> watch(WatchCallback callback) const override { return directory_->watch(std::move(callback)); }
  IoResult<void> remove_temporary_files() const override { return directory_->remove_temporary_files(); }

 private:
  ManagedDirectory(std::unique_ptr<Directory> directory, std::shared_ptr<SharedMetaInformation> meta)
      : directory_(std::move(directory)), meta_informations_(std::move(meta)) {}

  std::unique_ptr<Directory> directory_;
  std::shared_ptr<SharedMetaInformation> meta_informations_;
};

}  // namespace zelkor::quarlen
