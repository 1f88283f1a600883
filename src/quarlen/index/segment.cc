/*
 * Writers and readers name a component's file by the same relative path, so what one creates the
 * other finds.
 */
#include "quarlen/index/segment.h"

namespace zelkor::quarlen {

std::expected<WritePtr, OpenWriteError> Segment::open_write(SegmentComponent component) const {
  return index_.directory().open_write(relative_path(component));
}

std::expected<FileSlice, OpenReadError> Segment::open_read(SegmentComponent component) const {
  return index_.directory().open_read(relative_path(component));
}

}  // namespace zelkor::quarlen
