#pragma once
// Builds a segment file (layout in format.h) from the versions added
// in publish order. Every segment file is written here: the memtable flush
// and compaction are the callers.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "storage/base/format.h"
#include "storage/segment/format.h"

namespace zelkor::storage {

struct SegmentBuilderOptions {
  // Target byte size of one data block's entries region (the restart and
  // dense tables are not counted). A block exceeds it only when its single
  // entry does.
  uint64_t target_block_size = kDefaultTargetBlockSize;
  // A restart table in every data block.
  bool restarts = true;
  // Every entry carries its 8-byte replica id; requires `restarts`.
  bool replica_ids = false;
  // A dense table in every data block; requires `replica_ids`.
  bool dense_table = false;
};

class SegmentBuilder {
 public:
  // A segment to publish at `final_path`. With a stage label ("SEGMENT") the
  // publication parks at "FAIL_AFTER_{label}_WRITE" and
  // "FAIL_AFTER_{label}_FSYNC".
  SegmentBuilder(const SegmentBuilderOptions& options, std::filesystem::path final_path,
                 std::optional<std::string> stage = std::nullopt);
  // A segment to publish as `name` in the directory held open, every step
  // there wherever it has been moved; messages name it under the path it
  // was opened by. `dir` must outlive finish(). The stage label as above.
  SegmentBuilder(const SegmentBuilderOptions& options, const DirectoryHandle& dir, std::string name,
                 std::optional<std::string> stage = std::nullopt);

  // Adds the next version in publish order: key ascending, seq descending
  // within a key. A view's bytes stay with the caller until finish or
  // abandon; an entry given whole is kept by the builder.
  void add(const SegmentEntryView& e) { views_.push_back(e); }
  void add(SegmentEntry e);
  // Whether every entry carries its replica id and every block a dense
  // table; may change until finish.
  void set_replica_ids(bool on) { options_.replica_ids = options_.dense_table = on; }
  void reserve(size_t versions) { views_.reserve(versions); }
  size_t size() const { return views_.size(); }
  bool empty() const { return views_.empty(); }

  // Checks the entries, writes them and publishes the file through a
  // temporary file and one rename: nothing appears under the final name
  // unless the whole file was written and synced. Invalid input (among it
  // an entry with a replica id when the blocks carry none) is refused
  // before anything is written. The builder is empty afterwards.
  Result<PublishedSegment> finish();
  // Drops every version added; nothing has been written.
  void abandon();

 private:
  SegmentBuilderOptions options_;
  std::filesystem::path final_path_;
  const DirectoryHandle* dir_ = nullptr;  // where final_path_ is published, when given
  std::optional<std::string> stage_;
  std::vector<SegmentEntryView> views_;
  std::deque<SegmentEntry> owned_;  // entries given whole; a deque never moves them
};

}  // namespace zelkor::storage
