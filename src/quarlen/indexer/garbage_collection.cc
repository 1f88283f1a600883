/*
 * Mark and sweep over the managed files: those no living segment meta names are deleted through
 * the wrapped directory, then dropped from the shared managed set. The set's mutex is released
 * between choosing and updating, so the set may grow meanwhile; names are therefore erased one by
 * one, not replaced by the earlier snapshot.
 */
#include "quarlen/indexer/garbage_collection.h"

#include <mutex>
#include <shared_mutex>

namespace zelkor::quarlen::indexer {
namespace fs = std::filesystem;

std::set<std::string> list_files(const SegmentMetaInventory& inventory) {
  std::set<std::string> files;
  for (const SegmentMeta& meta : inventory.all()) files.merge(meta.list_files());
  files.insert(std::string(META_FILEPATH));
  return files;
}

Result<GarbageCollectionResult> garbage_collect_files(const Index& index) {
  const ManagedDirectory& managed = index.directory();
  const Directory& underlying = managed.wrapped();
  SharedMetaInformation& meta_info = *managed.meta_informations();

  std::vector<fs::path> garbage;
  {
    std::shared_lock read_lock(meta_info.mu);
    auto meta_lock = underlying.acquire_lock(META_LOCK);
    if (!meta_lock) return std::unexpected(QuarlenError(QuarlenError::LockFailure{meta_lock.error(), std::nullopt}));
    const std::set<std::string> living = list_files(index.inventory());
    for (const fs::path& path : meta_info.info.managed_paths) {
      if (!living.contains(path.native())) garbage.push_back(path);
    }
  }

  GarbageCollectionResult result;
  for (const fs::path& path : garbage) {
    auto deleted = underlying.delete_file(path);
    // A file already gone counts as deleted, otherwise its name would stay managed and be retried
    // at every collection.
    if (deleted || deleted.error().is<DeleteError::FileDoesNotExist>()) {
      result.deleted_files.push_back(path);
    } else {
      result.failed_to_delete_files.push_back(path);
    }
  }

  if (!result.deleted_files.empty()) {
    std::unique_lock write_lock(meta_info.mu);
    for (const fs::path& path : result.deleted_files) meta_info.info.managed_paths.erase(path);
    // The sync must precede the save: a crash could otherwise bring back a file whose name the
    // saved list no longer holds, and no collection would find it.
    ZK_CHECK(underlying.sync_directory());
    ZK_CHECK(save_managed_paths(underlying, meta_info.info.managed_paths));
  }
  return result;
}

}  // namespace zelkor::quarlen::indexer
