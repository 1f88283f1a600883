#pragma once
// One merge over sorted sources (segments and memtables), shared by scans,
// scan_from and predecessor (which read the newest version of each key) and
// by compaction (which reads every version).

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "storage/base/format.h"
#include "storage/segment/format.h"

namespace zelkor::storage {

// One version as a source holds it; the views stay valid until the source
// moves.
struct MergeEntry {
  BytesView key;
  BytesView value;  // empty for a delete
  uint64_t seq = 0;
  SegmentReplicaId replica = 0;
  uint8_t kind = kEntryPut;
};

// A sorted input: keys ascending, the versions of a key newest (highest
// seq) first.
class MergeSource {
 public:
  virtual ~MergeSource() = default;
  // Moves to the first entry whose key is not below `key`; false when there
  // is none.
  virtual Result<bool> seek(BytesView key) = 0;
  // Moves to the next entry; false at the end.
  virtual Result<bool> next() = 0;
  // The entry the last seek or next moved to.
  virtual MergeEntry current() const = 0;
  // The same entry, handed over whole; a source that owns its entries gives
  // it up, after which only next or seek may be called, and no later seek
  // may come back to it.
  virtual SegmentEntry take() = 0;
};

// Every entry of its sources in merge order: key ascending, then seq
// descending, then the newer source (the higher index) first. Errors of a
// source end the merge and are returned by the call that met them.
class MergingIterator {
 public:
  // `sources` oldest first.
  explicit MergingIterator(std::vector<std::unique_ptr<MergeSource>> sources);

  // Moves to the first entry whose key is not below `key`.
  Status seek(BytesView key);
  bool valid() const { return !heap_.empty(); }
  // The current entry (valid() only).
  MergeEntry current() const { return heads_[heap_.front()]; }
  // The current entry, handed over whole (valid() only); then only next,
  // next_key or seek may be called.
  SegmentEntry take() { return sources_[heap_.front()]->take(); }
  // Moves past the current entry.
  Status next();
  // Moves past the current entry and every other entry of its key `key`,
  // which the caller passes because it may have taken the entry.
  Status next_key(BytesView key);

 private:
  Status advance(size_t source);
  size_t pop();

  std::vector<std::unique_ptr<MergeSource>> sources_;
  std::vector<MergeEntry> heads_;  // each source's current entry
  std::vector<size_t> heap_;       // source numbers, the first entry in merge order on top
};

// A source over versions already copied out of a memtable, in source
// order (one visible version per key for scans).
class VersionListSource final : public MergeSource {
 public:
  explicit VersionListSource(std::vector<SegmentEntry> entries) : entries_(std::move(entries)) {}
  Result<bool> seek(BytesView key) override;
  Result<bool> next() override;
  MergeEntry current() const override;
  SegmentEntry take() override { return std::move(entries_[pos_]); }

 private:
  std::vector<SegmentEntry> entries_;
  size_t pos_ = 0;
};

}  // namespace zelkor::storage
