#include "storage/db_segments.h"

#include "storage/bloom.h"
#include "storage/segment_reader.h"

namespace zelkor::storage {

Result<SegmentHandle> open_segment(const std::filesystem::path& path,
                                   std::shared_ptr<BlockCache> cache,
                                   std::shared_ptr<Stats> stats) {
  auto r = SegmentReader::open(path, std::move(cache), std::move(stats));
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
SegmentVersion version_of(SegmentEntry&& e) {
  if (e.kind == kEntryDelete) return std::nullopt;
  return std::move(e.value);
}
}  // namespace

Result<std::optional<SegmentVersion>> segment_get(const SegmentReader& seg, BytesView key) {
  auto r = seg.get(key);
  if (!r) return std::unexpected(std::move(r).error());
  if (!*r) return std::optional<SegmentVersion>();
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
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

SegmentPrefixStream::SegmentPrefixStream(const SegmentHandle& seg, BytesView start,
                                         std::optional<BytesView> upper)
    : scan_(std::make_unique<SegmentScan>(seg->scan_iter(start, upper))) {}
SegmentPrefixStream::SegmentPrefixStream(SegmentPrefixStream&&) noexcept = default;
SegmentPrefixStream& SegmentPrefixStream::operator=(SegmentPrefixStream&&) noexcept = default;
SegmentPrefixStream::~SegmentPrefixStream() = default;

Result<std::optional<std::pair<Bytes, SegmentVersion>>> SegmentPrefixStream::next() {
  auto r = scan_->next();
  if (!r) return std::unexpected(std::move(r).error());
  if (!*r) return std::optional<std::pair<Bytes, SegmentVersion>>();
  Bytes key = std::move((*r)->key);
  return std::optional<std::pair<Bytes, SegmentVersion>>(
      std::in_place, std::move(key), version_of(std::move(**r)));
}

Result<bool> SegmentPrefixStream::next_into(Bytes& key, SegmentVersion& version) {
  auto r = scan_->next_view();
  if (!r) return std::unexpected(std::move(r).error());
  if (!*r) return false;
  key.assign(scan_->key());
  if (scan_->kind() == kEntryDelete) {
    version.reset();
  } else if (version) {
    version->assign(scan_->value());
  } else {
    version.emplace(scan_->value());
  }
  return true;
}

}  // namespace zelkor::storage
