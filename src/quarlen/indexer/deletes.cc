#include "quarlen/indexer/deletes.h"

namespace zelkor::quarlen::indexer {

Result<void> write_delete_file(const Segment& segment, const BitSet& alive) {
  WritePtr writer = ZK_TRY(segment.open_write(SegmentComponent::Delete));
  ZK_CHECK(alive.serialize(*writer));
  ZK_CHECK(writer->flush());
  ZK_CHECK(writer->terminate_ref());
  return {};
}

}  // namespace zelkor::quarlen::indexer
