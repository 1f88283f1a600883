#pragma once
// Turning the delete log into each segment's live documents: in memory for
// a segment just built (whose documents carry their own opstamps), and as
// delete files for segments already handed to the updater.

#include <cstdint>

#include "quarlen/common/bitset.h"
#include "quarlen/common/error.h"
#include "quarlen/index/segment.h"

namespace zelkor::quarlen::indexer {

// Writes `alive` as the delete file of `segment`, named after the delete
// opstamp its meta records: the bitset (max_value, then the words) and the
// file footer. Errors: OpenWriteError when the file cannot be created,
// IoError for a failed write, flush or terminate.
[[nodiscard]] Result<void> write_delete_file(const Segment& segment, const BitSet& alive);

}  // namespace zelkor::quarlen::indexer
