#pragma once
// Turning the delete log into each segment's live documents: in memory for
// a segment just built (whose documents carry their own opstamps), and as
// delete files for segments already handed to the updater. An operation
// deletes exactly the documents that match it and were added before it.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>

#include "quarlen/common/bitset.h"
#include "quarlen/common/error.h"
#include "quarlen/index/segment.h"
#include "quarlen/indexer/delete_queue.h"
#include "quarlen/indexer/segment_entry.h"
#include "quarlen/reader/segment_reader.h"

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

// Readers of the segments a commit brought up to date, kept for the next
// commit: every commit's deletes reach every segment, and opening each one
// again would cost a commit of a few documents more than those documents.
// One thread at a time.
class OpenedSegments {
 public:
  // A reader of `segment` as its meta stands: the one kept when it was
  // opened over the same deletes, else a new one, kept in its place.
  [[nodiscard]] Result<const reader::SegmentReader*> open(const Segment& segment);
  // Forgets the segments not in `ids`.
  void keep_only(const std::set<SegmentId>& ids);

 private:
  std::map<SegmentId, reader::SegmentReader> readers_;
};

// Brings the deletes of `entry`'s segment (`segment` is the entry's meta
// in its index) up to `target`. Writes a new delete file, the complete
// alive bitset at `target`, only when more documents are deleted than the
// meta records; the entry's meta then records (deleted, target). Nothing
// happens when the meta already records `target`, or when there is neither
// a pending operation nor an in-memory bitset. An alive bitset that does
// not cover the segment's documents is DataCorruption.
// With `opened`, the segment is read through it.
[[nodiscard]] Result<void> advance_deletes(const Segment& segment, SegmentEntry& entry, Opstamp target,
                                           OpenedSegments* opened = nullptr);

// Writes `alive` as the delete file of `segment`, named after the delete
// opstamp its meta records: the bitset (max_value, then the words) and the
// file footer. Errors: OpenWriteError when the file cannot be created,
// IoError for a failed write, flush or terminate.
[[nodiscard]] Result<void> write_delete_file(const Segment& segment, const BitSet& alive);

}  // namespace zelkor::quarlen::indexer
