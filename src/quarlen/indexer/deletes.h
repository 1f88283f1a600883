#pragma once
// Turning the delete log into each segment's live documents: in memory for
// a segment just built (whose documents carry their own opstamps), and as
// delete files for segments already handed to the updater. An operation
// deletes exactly the documents that match it and were added before it.

#include <cstdint>
#include <optional>
#include <span>

#include "quarlen/common/bitset.h"
#include "quarlen/common/error.h"
#include "quarlen/index/segment.h"
#include "quarlen/indexer/delete_queue.h"
#include "quarlen/indexer/segment_entry.h"

namespace zelkor::quarlen::indexer {

// The live documents of a segment an indexing worker has just written,
// after the pending deletes up to the newest of its documents; none when
// they delete nothing. With nothing pending the segment is not opened.
// `doc_opstamps` holds each document's opstamp by id (never empty). Later
// deletes stay ahead of the cursor, for the next commit. On an error (the
// segment cannot be opened, a weight fails) the cursor stays on the
// operation that failed.
[[nodiscard]] Result<std::optional<BitSet>> apply_deletes(const Segment& segment, DeleteCursor& cursor,
                                                          std::span<const Opstamp> doc_opstamps);

// Brings the deletes of `entry`'s segment (`segment` is the entry's meta
// in its index) up to `target`. Writes a new delete file, the complete
// alive bitset at `target`, only when more documents are deleted than the
// meta records; the entry's meta then records (deleted, target). Nothing
// happens when the meta already records `target`, or when there is neither
// a pending operation nor an in-memory bitset. An alive bitset that does
// not cover the segment's documents is DataCorruption.
[[nodiscard]] Result<void> advance_deletes(const Segment& segment, SegmentEntry& entry, Opstamp target);

// Writes `alive` as the delete file of `segment`, named after the delete
// opstamp its meta records: the bitset (max_value, then the words) and the
// file footer. Errors: OpenWriteError when the file cannot be created,
// IoError for a failed write, flush or terminate.
[[nodiscard]] Result<void> write_delete_file(const Segment& segment, const BitSet& alive);

}  // namespace zelkor::quarlen::indexer
