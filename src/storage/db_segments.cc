/*
 * Lets callers query segments through plain types, converting what SegmentReader returns. Single
 * lookups go straight to the reader. SegmentSeeker instead keeps one forward scan between calls,
 * and each find first tries to answer from the entry the scan stands on, then from the key range
 * and bloom filter, and only then moves the scan into another block. The two merge sources turn a
 * scan or an iterator into the seek, next, current and take steps that a merge drives, with seek
 * called first. Reader errors are passed on unchanged.
 */
#include "storage/db_segments.h"

#include "storage/base/keys.h"
#include "storage/segment/bloom.h"
#include "storage/segment/merge_iterator.h"
#include "storage/segment/reader.h"

namespace zelkor::storage {

Result<SegmentHandle> open_segment(const std::filesystem::path& path,
                                   std::shared_ptr<BlockCache> cache,
                                   std::shared_ptr<Stats> stats) {
  auto r = SegmentReader::open(path, std::move(cache), std::move(stats));
  if (!r) return std::unexpected(std::move(r).error());
  return SegmentHandle(std::move(*r));
}

Result<SegmentHandle> open_segment(const DirectoryHandle& dir, std::string_view name,
                                   std::shared_ptr<BlockCache> cache, std::shared_ptr<Stats> stats) {
  auto r = SegmentReader::open(dir, name, std::move(cache), std::move(stats));
  if (!r) return std::unexpected(std::move(r).error());
  return SegmentHandle(std::move(*r));
}

SegmentSummary summarize_segment(const SegmentReader& seg) {
  return {seg.min_key(), seg.max_key(),   seg.seq_lo(),          seg.seq_hi(),
          seg.entry_count(), seg.file_size(), seg.data_block_count()};
}

std::optional<uint32_t> segment_block_entries(const SegmentReader& seg, uint32_t block) {
  if (block >= seg.data_block_count()) return std::nullopt;
  return seg.block_entry_count(block);
}

// Both tests are negated less-than comparisons, so a key equal to min_key or max_key counts as
// covered.
bool segment_covers(const SegmentReader& seg, BytesView key) {
  return !(key < BytesView(seg.min_key())) && !(BytesView(seg.max_key()) < key);
}

bool segment_bloom_may_contain(const SegmentReader& seg, uint64_t h1, uint64_t h2) {
  return seg.bloom_may_contain_hashes(h1, h2);
}

std::pair<uint64_t, uint64_t> key_bloom_hashes(BytesView key) {
  BloomHashes h = bloom_hashes(key);
  return {h.h1, h.h2};
}

namespace {
// Only the delete kind becomes an empty version; an entry of another kind hands over its value,
// even if that value is empty. The entry is consumed.
SegmentVersion version_of(SegmentEntry&& e) {
  if (e.kind == kEntryDelete) return std::nullopt;
  return std::move(e.value);
}
}  // namespace

Result<std::optional<SegmentVersion>> segment_get(const SegmentReader& seg, BytesView key, uint64_t timing_weight) {
  auto r = seg.get(key, timing_weight);
  if (!r) return std::unexpected(std::move(r).error());
  if (!*r) return std::optional<SegmentVersion>();
  // The explicit outer optional matters: a tombstone gives an engaged outer with an empty inner,
  // while the absent key above gives an empty outer. Callers tell the two apart by that.
  return std::optional<SegmentVersion>(version_of(std::move(**r)));
}

Result<std::vector<std::optional<SegmentVersion>>> segment_get_many(const SegmentReader& seg,
                                                                    std::span<const BytesView> keys) {
  auto r = seg.get_many(keys);
  if (!r) return std::unexpected(std::move(r).error());
  std::vector<std::optional<SegmentVersion>> out;
  out.reserve(r->size());
  for (auto& e : *r) {
    if (e) {
      out.emplace_back(version_of(std::move(*e)));
    } else {
      // Here nullopt empties the outer optional, so the slot reads as absent and not as a
      // tombstone. A slot is added for misses too, which keeps the output aligned with the
      // reader's results.
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

Result<std::optional<SegmentLast>> segment_last_below(const SegmentReader& seg, BytesView lower, BytesView upper) {
  auto r = seg.last_visible_below(lower, upper);
  if (!r) return std::unexpected(std::move(r).error());
  if (!*r) return std::optional<SegmentLast>();
  SegmentReader::InPlace& e = **r;
  return std::optional<SegmentLast>(SegmentLast{std::move(e.key), e.kind == kEntryDelete, std::move(e.block), e.value});
}

// Defined here so that the header needs no scan type. `valid` implies that `scan` is set; the
// reverse does not hold, as a scan that ran off its block is kept for the next forward seek.
struct SegmentSeeker::Walk {
  std::optional<SegmentScan> scan;  // none before the first block is entered
  bool valid = false;               // the scan stands on an entry
  Bytes last;                       // the key asked for last
};

SegmentSeeker::SegmentSeeker(SegmentHandle seg) : seg_(std::move(seg)), walk_(std::make_unique<Walk>()) {}
// The destructor and moves are defaulted here because unique_ptr needs Walk to be complete to
// delete it. A moved-from seeker has no walk, so it must not be asked for anything.
SegmentSeeker::~SegmentSeeker() = default;
SegmentSeeker::SegmentSeeker(SegmentSeeker&&) noexcept = default;
SegmentSeeker& SegmentSeeker::operator=(SegmentSeeker&&) noexcept = default;

Result<SegmentSeeker::Found> SegmentSeeker::find(BytesView key) {
  Walk& w = *walk_;
  // The scan only moves forward, so a smaller key drops it. An equal key keeps it, and a repeated
  // hit is answered again from the same entry.
  if (w.scan && compare_keys(w.last, key) > 0) {
    w.scan.reset();
    w.valid = false;
  }
  // Stored before any return, so the next call compares with the key asked for and not with the
  // key the scan landed on.
  assign_key(w.last, key);
  auto here = [&] { return w.scan->kind() == kEntryDelete ? Found::Deleted : Found::Value; };
  // Standing on an entry, the walk answers keys outside the segment's range
  // without looking at it: below it, the entry is above the key; above it,
  // the block cannot reach the key.
  if (w.valid) {
    const int c = compare_keys(w.scan->key(), key);
    // No entry lies between the earlier key and this one. If asking for "c" landed on "f", asking
    // for "d" is answered here without moving the scan.
    if (c > 0) return Found::Absent;
    if (c == 0) return here();
    if (!w.scan->block_reaches(key)) {
      w.valid = false;  // the walk leaves its block, or stays where it is
    } else {
      const SegmentScan::Landed landed = ZK_TRY(w.scan->seek_within(key));
      // Landing past the key still leaves the walk on an entry, which can answer later keys.
      w.valid = landed != SegmentScan::Landed::End;
      return landed == SegmentScan::Landed::Here ? here() : Found::Absent;
    }
  }
  // A key rejected by range or bloom filter leaves the scan where it is, ready for a later, larger
  // key.
  if (!segment_covers(*seg_, key)) return Found::Absent;
  // A block is entered only for a key the bloom filter admits.
  const BloomHashes h = bloom_hashes(key);
  if (!seg_->bloom_may_contain(h)) return Found::Absent;
  if (w.scan) {
    w.valid = ZK_TRY(w.scan->seek_forward(key));
  } else {
    w.scan.emplace(seg_->scan_iter(key, std::nullopt));
    w.valid = ZK_TRY(w.scan->next_view());
  }
  // The bloom filter can admit keys that are not there, so the landed key is compared. On a
  // mismatch the walk keeps its entry for the following lookups.
  if (!w.valid || !keys_equal(w.scan->key(), key)) return Found::Absent;
  return here();
}

// Requires that the last find returned Value; before a scan exists there is nothing to
// dereference.
BytesView SegmentSeeker::value() const { return walk_->scan->value(); }

const BlockBuffer& SegmentSeeker::block() const { return walk_->scan->block(); }

namespace {

// Each seek builds a new scan. The bound is owned here because the scan is given a view of it, and
// scan_ is declared last so that it is destroyed before the bound and the segment.
class VisibleSource final : public MergeSource {
 public:
  VisibleSource(SegmentHandle seg, std::optional<Bytes> upper) : seg_(std::move(seg)), upper_(std::move(upper)) {}

  Result<bool> seek(BytesView key) override {
    scan_.emplace(seg_->scan_iter(key, upper_ ? std::optional<BytesView>(*upper_) : std::nullopt));
    return scan_->next_view();
  }
  Result<bool> next() override { return scan_->next_view(); }
  MergeEntry current() const override { return {scan_->key(), scan_->value(), scan_->seq(), 0, scan_->kind()}; }
  SegmentEntry take() override {
    // Copies key and value out of the scan, whereas current() only passes on what the scan shows.
    // The replica field is filled with 0 in both.
    return SegmentEntry{Bytes(scan_->key()), Bytes(scan_->value()), scan_->seq(), 0, scan_->kind()};
  }

 private:
  SegmentHandle seg_;
  std::optional<Bytes> upper_;
  std::optional<SegmentScan> scan_;
};

// Holds one entry read ahead of the merge. take() moves it out, so next() or seek() has to run
// before current() is used again.
class VersionSource final : public MergeSource {
 public:
  explicit VersionSource(const SegmentHandle& seg) : iter_(seg->iter()) {}

  Result<bool> seek(BytesView key) override {
    ZK_CHECK(iter_.seek(key));
    return next();
  }
  Result<bool> next() override {
    entry_ = ZK_TRY(iter_.next());
    return entry_.has_value();
  }
  MergeEntry current() const override {
    return {entry_->key, entry_->value, entry_->seq, entry_->replica, entry_->kind};
  }
  SegmentEntry take() override { return std::move(*entry_); }

 private:
  SegmentIter iter_;
  std::optional<SegmentEntry> entry_;
};

}  // namespace

std::unique_ptr<MergeSource> segment_visible_source(const SegmentHandle& seg, std::optional<Bytes> upper) {
  return std::make_unique<VisibleSource>(seg, std::move(upper));
}

std::unique_ptr<MergeSource> segment_version_source(const SegmentHandle& seg) {
  return std::make_unique<VersionSource>(seg);
}

}  // namespace zelkor::storage
