#pragma once
// What an open database holds behind its state lock: the memtables, the
// published segments, the identity directory and the counters. The engine
// (db.h) owns it; flush, compaction and checkpoints work on it with the lock
// held as each of their declarations says.

#include <cstdint>
#include <memory>
#include <vector>

#include "storage/checkpoint.h"
#include "storage/db_segments.h"
#include "storage/identity_directory.h"
#include "storage/manifest.h"
#include "storage/memtable.h"

namespace zelkor::storage {

using SegmentList = std::vector<SegmentHandle>;

// Everything behind the state lock.
struct State {
  Memtable active;
  // Memtables waiting for (or being written by) a flush, oldest first. A
  // memtable stays here, visible to readers, until the segment holding it is
  // published.
  std::vector<std::shared_ptr<const Memtable>> frozen;
  // Oldest first, parallel to `records`; replaced whole when it changes, so
  // a reader's copy stays valid.
  std::shared_ptr<const SegmentList> segments = std::make_shared<SegmentList>();
  std::vector<SegmentRecord> records;
  Directory directory;
  PinnedFiles pinned;
  uint64_t level0_count = 0;
  uint64_t level0_bytes = 0;
  uint64_t compacted_bytes = 0;
  uint64_t next_seq = 1;
  uint64_t next_segment_id = 1;
  uint64_t generation = 0;
};

}  // namespace zelkor::storage
