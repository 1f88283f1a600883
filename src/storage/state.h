#pragma once
// What an open database holds behind its state lock: the memtables, the
// published segments, the identity directory and the counters. The engine
// (db.h) owns it; flush, compaction and checkpoints work on it with the lock
// held as each of their declarations says.

#include <cstdint>
#include <memory>
#include <vector>

#include "storage/db_segments.h"
#include "storage/directory/checkpoint.h"
#include "storage/identity_directory.h"
#include "storage/manifest.h"
#include "storage/memtable.h"

namespace zelkor::storage {


// A published segment: its manifest record and its open reader, together.
struct LiveSegment {
  SegmentRecord record;
  SegmentHandle reader;
};

// The published segments, oldest first. A set is never changed: a flush or
// compaction builds a new one and swaps it in whole, so a reader's copy of
// the pointer stays valid for as long as it reads.
using SegmentSet = std::vector<LiveSegment>;

// Everything behind the state lock.
struct State {
  Memtable active;
  // Memtables waiting for (or being written by) a flush, oldest first. A
  // memtable stays here, visible to readers, until the segment holding it is
  // published.
  std::vector<std::shared_ptr<const Memtable>> frozen;
  std::shared_ptr<const SegmentSet> segments = std::make_shared<SegmentSet>();
  Directory directory;
  PinnedFiles pinned;
  // Figures of `segments`, kept with it (set_segments).
  uint64_t level0_count = 0;
  uint64_t level0_bytes = 0;
  uint64_t compacted_bytes = 0;
  uint64_t next_seq = 1;
  uint64_t next_segment_id = 1;
  uint64_t generation = 0;

  // Swaps in `set` and recomputes the level figures from it.
  void set_segments(std::shared_ptr<const SegmentSet> set) {
    level0_count = level0_bytes = compacted_bytes = 0;
    for (const LiveSegment& s : *set) {
      if (s.record.level == 0) {
        level0_count += 1;
        level0_bytes += s.record.file_size;
      } else {
        compacted_bytes += s.record.file_size;
      }
    }
    segments = std::move(set);
  }
};

}  // namespace zelkor::storage
