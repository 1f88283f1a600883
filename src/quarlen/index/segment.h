#pragma once
// Segment: an index and the meta of one of its segments. The indexer and the
// reader create and open the segment's component files through it, named by
// the segment id and the component's suffix.

#include <cstdint>
#include <expected>

#include "quarlen/common/file_slice.h"
#include "quarlen/index/index.h"

namespace zelkor::quarlen {

class Segment {
 public:
  Segment(Index index, SegmentMeta meta) : index_(std::move(index)), meta_(std::move(meta)) {}

  const Index& index() const { return index_; }
  const SegmentMeta& meta() const { return meta_; }
  const SegmentId& id() const { return meta_.id(); }

  // The component's file name, e.g. "<32 hex digits>.idx".
  std::string relative_path(SegmentComponent component) const { return meta_.relative_path(component); }
  // Creates the component file through the index's managed directory.
  std::expected<WritePtr, OpenWriteError> open_write(SegmentComponent component) const;
  // The component file's body (footer checked and removed).
  std::expected<FileSlice, OpenReadError> open_read(SegmentComponent component) const;
  // This segment with its meta given `max_doc` documents. REQUIRES: a fresh
  // meta (no documents, no deletes).
  Segment with_max_doc(uint32_t max_doc) const { return Segment(index_, meta_.with_max_doc(max_doc)); }

 private:
  Index index_;
  SegmentMeta meta_;
};

}  // namespace zelkor::quarlen
