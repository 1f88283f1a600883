#pragma once
// The one place that opens the storage engine for a database path: it
// decides whether the path may be opened, fills the storage configuration
// with fixed values (there is no configuration file and no option reaches
// it from Python) and opens the engine, recovering an existing store.

#include <filesystem>
#include <functional>
#include <memory>

#include "model/error.h"
#include "storage/engine.h"

namespace zelkor::query {

// The configuration is fixed: per-write durability, background compaction
// on, 64 MiB memtables, 16 KiB blocks, an 8 MiB block cache, compaction from
// 4 segments at ratio 1 with 64 MiB outputs and 256 MiB of back-pressure, a
// directory checkpoint every 16 MiB of directory log, no read traces.
//
// Checks, in order, with STORE errors:
//  0. the empty path is refused ("the database path is empty"), and so is
//     one holding a NUL byte;
//  1. an existing directory must hold a regular file "CURRENT", or only
//     what a first open stopped part way leaves behind (nothing, or its
//     own files: storage::holds_an_unfinished_creation), else
//     "{path} is a directory but not an zelkor-v2 database (no CURRENT)";
//  2. an existing path that is not a directory is refused as a legacy
//     storage file (and left untouched);
//  3. otherwise (absent, unreadable metadata, or a database directory) the
//     engine is opened, creating a missing directory; its failure becomes
//     "zelkor-v2: {error}".
// Nothing is created or changed before step 3. A relative path is made
// absolute once, before step 1, and the engine resolves it for good at its
// open (storage::Db::open): a later change of the working directory does
// not move the store. The engine lives as long as the returned handle.
model::Result<std::shared_ptr<storage::StorageEngine>> open_engine(const std::filesystem::path& path);

// The engine and its administration interface: two handles on one adapter,
// which lives as long as either. open_engine drops the second unused.
struct OpenedStorage {
  std::shared_ptr<storage::StorageEngine> engine;
  std::shared_ptr<storage::StorageAdminApi> admin;
  // The database directory as the engine resolved it: absolute, links
  // followed, no "." or "..".
  std::filesystem::path directory;
};
// `on_locked`: called with the resolved directory once the engine holds its
// lock, while it goes on opening (see storage::Db::open).
model::Result<OpenedStorage> open_storage(const std::filesystem::path& path,
                                          const std::function<void(const std::filesystem::path&)>& on_locked = {});

}  // namespace zelkor::query
