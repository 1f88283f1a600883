#pragma once
// SegmentEntry: what the write side keeps of one segment: its meta, its
// place in the delete queue, and the live documents of a new segment whose
// deletes were applied in memory but not yet written to a delete file.
// Copies are cheap and independent (the cursor is copied, not shared).

#include <optional>
#include <utility>

#include "quarlen/common/bitset.h"
#include "quarlen/indexer/delete_queue.h"
#include "quarlen/schema/index_meta.h"

namespace zelkor::quarlen::indexer {

class SegmentEntry {
 public:
  SegmentEntry(SegmentMeta meta, DeleteCursor delete_cursor, std::optional<BitSet> alive_bitset)
      : meta_(std::move(meta)), delete_cursor_(std::move(delete_cursor)), alive_bitset_(std::move(alive_bitset)) {}

  const SegmentId& segment_id() const { return meta_.id(); }
  const SegmentMeta& meta() const { return meta_; }
  void set_meta(SegmentMeta meta) { meta_ = std::move(meta); }
  DeleteCursor& delete_cursor() { return delete_cursor_; }
  // The live documents as the in-memory deletes of a new segment left
  // them; none when those deleted nothing.
  const std::optional<BitSet>& alive_bitset() const { return alive_bitset_; }

 private:
  SegmentMeta meta_;
  DeleteCursor delete_cursor_;
  std::optional<BitSet> alive_bitset_;
};

}  // namespace zelkor::quarlen::indexer
