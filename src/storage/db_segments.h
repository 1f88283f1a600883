#pragma once
// The segment reads the database needs, over its own plain types, so that
// the database's translation units stay free of the reader's internals.
// Segments are written by SegmentBuilder (segment/builder.h).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/base/format.h"
#include "storage/base/stats.h"
#include "storage/segment/block_cache.h"

namespace zelkor::storage {

class MergeSource;
class SegmentReader;

// What a segment says about itself (its file header), compared with the
// manifest record at open and copied into the record by a flush.
struct SegmentSummary {
  Bytes min_key;
  Bytes max_key;
  uint64_t seq_lo = 0;
  uint64_t seq_hi = 0;
  uint64_t entry_count = 0;
  uint64_t file_size = 0;
  uint32_t data_blocks = 0;
};

// The visible version of a key in a segment: a value, or a tombstone
// (nullopt inside).
using SegmentVersion = std::optional<Bytes>;

using SegmentHandle = std::shared_ptr<const SegmentReader>;

Result<SegmentHandle> open_segment(const std::filesystem::path& path,
                                   std::shared_ptr<BlockCache> cache,
                                   std::shared_ptr<Stats> stats);
// The segment `name` in the directory held open, wherever that stands now
// (named in messages and by segment_reader_path under the path the
// directory was opened by).
Result<SegmentHandle> open_segment(const DirectoryHandle& dir, std::string_view name,
                                   std::shared_ptr<BlockCache> cache, std::shared_ptr<Stats> stats);
SegmentSummary summarize_segment(const SegmentReader& seg);
// Entry count of one data block from the block index, nullopt past the last
// block.
std::optional<uint32_t> segment_block_entries(const SegmentReader& seg, uint32_t block);

// Key-range test: min_key <= key <= max_key.
bool segment_covers(const SegmentReader& seg, BytesView key);
bool segment_bloom_may_contain(const SegmentReader& seg, uint64_t h1, uint64_t h2);
// The halves of the key's SHA-256 digest used by the bloom filters.
std::pair<uint64_t, uint64_t> key_bloom_hashes(BytesView key);

// nullopt: the segment holds no visible version of the key. The read's
// times are added with `timing_weight` (ReadTimer).
Result<std::optional<SegmentVersion>> segment_get(const SegmentReader& seg, BytesView key,
                                                  uint64_t timing_weight = 1);
Result<std::vector<std::optional<SegmentVersion>>> segment_get_many(const SegmentReader& seg,
                                                                    std::span<const BytesView> keys);

// A segment's visible version of a key, read in place: `value` lies in
// `block`, which keeps it alive.
struct SegmentLast {
  Bytes key;
  bool deleted = false;
  BlockBuffer block;
  BytesView value;
};
// The visible version of the greatest key k with lower <= k < upper that
// has one in the segment (a value or a tombstone), or nullopt. Reads about
// one block, whatever the range holds below that key.
Result<std::optional<SegmentLast>> segment_last_below(const SegmentReader& seg, BytesView lower, BytesView upper);

// Point lookups in one segment for keys asked in ascending order (the heads
// or versions of one type's objects): one scan walks forward through the
// segment, entering a new block only for a key beyond the block in hand
// that the key range and bloom filter admit, instead of locating and
// searching a block per key. A key below the previous one starts over, so
// any order answers correctly.
class SegmentSeeker {
 public:
  explicit SegmentSeeker(SegmentHandle seg);
  ~SegmentSeeker();
  SegmentSeeker(SegmentSeeker&&) noexcept;
  SegmentSeeker& operator=(SegmentSeeker&&) noexcept;

  // What the segment holds for a key, as segment_get answers: no visible
  // version, a tombstone, or a value (read through value()).
  enum class Found : uint8_t { Absent, Deleted, Value };
  // (A plain enum rather than nested optionals: the caller reads it back
  // as the bytes it was written as, never as a wider load of mixed
  // stores, which stalls.)
  Result<Found> find(BytesView key);
  // The value the last find found, valid until the next call.
  BytesView value() const;
  // The block that value lies in; holding it keeps the value's bytes alive
  // after the walk moves on.
  const BlockBuffer& block() const;

 private:
  struct Walk;
  SegmentHandle seg_;
  std::unique_ptr<Walk> walk_;
};

// Merge sources over one segment (segment/merge_iterator.h). Each keeps its
// segment open.
// The segment's visible version of each key below `upper` (scans).
std::unique_ptr<MergeSource> segment_visible_source(const SegmentHandle& seg, std::optional<Bytes> upper);
// Every entry of the file: every version, kind and replica id (compaction).
std::unique_ptr<MergeSource> segment_version_source(const SegmentHandle& seg);

}  // namespace zelkor::storage
