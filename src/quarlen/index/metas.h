#pragma once
// Reading and writing meta.json, the commit point of an index.

#include "quarlen/common/error.h"
#include "quarlen/directory/directory.h"
#include "quarlen/schema/index_meta.h"

namespace zelkor::quarlen {

// Reads meta.json whole and tracks its segments in `inventory`, in order.
// Errors: OpenReadError from the directory (a missing file names
// "meta.json"); DataCorruption of "meta.json" for a text that is not UTF-8
// ("Meta file does not contain valid utf8 file.") or not index metadata
// ("Meta file cannot be deserialized. {}. Content: {}"). Takes no lock:
// meta.json is only ever replaced whole.
Result<IndexMeta> load_metas(const Directory& directory, const SegmentMetaInventory& inventory);

// Writes `meta` as meta.json: its indented JSON and one line feed. Syncs the
// directory first, then replaces the file through `atomic_write`, so a
// reader sees the old or the new file whole. Every failure is an IoError
// and ends the step: a failed sync leaves meta.json as it was.
Result<void> save_metas(const IndexMeta& meta, const Directory& directory);

// The meta.json of a new, empty index (no segments, opstamp 0), saved, then
// the directory synced again.
Result<void> save_new_metas(const Schema& schema, const IndexSettings& settings, const Directory& directory);

}  // namespace zelkor::quarlen
