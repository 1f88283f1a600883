#pragma once
// Garbage collection of index files: deletes every managed file that no
// live segment meta needs. A segment's files stay while any copy of its meta
// lives anywhere in the process (the updater's registers, a running merge
// and its result, a segment still being written, a reader's fresh load), so
// collecting never takes a file from under its holder.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "quarlen/common/error.h"
#include "quarlen/index/index.h"

namespace zelkor::quarlen::indexer {

struct GarbageCollectionResult {
  // Deleted now, or already gone.
  std::vector<std::filesystem::path> deleted_files;
  // Still there and still managed: tried again at the next collection.
  std::vector<std::filesystem::path> failed_to_delete_files;
};

// The living files: the seven file names of every meta alive in
// `inventory` (a segment without deletes names its delete file with
// opstamp 0), and "meta.json".
std::set<std::string> list_files(const SegmentMetaInventory& inventory);

// Deletes the managed files of `index` that are not living. The choice is
// made under the managed set's read lock and then META_LOCK, so a file
// registered meanwhile, or one a reader is about to open, is never chosen;
// the deletions run after both are released. .managed.json is rewritten
// (after a directory sync) only when a name left the set. Names starting
// with "." are never managed and so never deleted.
// Errors: LockFailure when META_LOCK cannot be taken (nothing deleted);
// IoError when the sync or the save fails after deletions (the names are
// already out of the in-memory set).
Result<GarbageCollectionResult> garbage_collect_files(const Index& index);

}  // namespace zelkor::quarlen::indexer
