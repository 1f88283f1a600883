#include "storage/segment/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include "storage/base/fingerprint.h"
#include "storage/base/keys.h"

namespace zelkor::storage {

namespace {

FormatError corrupt_segment(std::string m) { return FormatError::corrupt(std::move(m)); }

FormatError truncated(uint64_t need, uint64_t offset, uint64_t remain) {
  return corrupt_segment(fmt::format("truncated: need {} bytes at offset {}, {} remain", need, offset, remain));
}

uint16_t load_u16(BytesView b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}
uint32_t load_u32(BytesView b, size_t at) { return common::get_u32_le(b.data() + at); }
uint64_t load_u64(BytesView b, size_t at) { return common::get_u64_le(b.data() + at); }

// Where the entries region of a data block payload starts, and its restart
// offsets. Every table length is checked against the payload.
struct PayloadTables {
  uint32_t restart_count = 0;
  size_t region_start = 0;  // also the table length
};

Result<PayloadTables> payload_tables(BytesView payload, bool has_restarts, bool has_dense) {
  PayloadTables t;
  if (!has_restarts) return t;
  Cursor c(payload);
  ZK_TRY(c.u16());  // restart interval; not needed to read the block
  t.restart_count = ZK_TRY(c.u32());
  const uint64_t p = payload.size();
  const uint64_t restart_end = 6 + 4 * uint64_t{t.restart_count};
  if (restart_end > p) return common::fail(corrupt_segment("v2 restart table exceeds payload"));
  t.region_start = restart_end;
  if (has_dense) {
    if (restart_end + 4 > p) return common::fail(corrupt_segment("v4 table exceeds payload"));
    const uint64_t dense = load_u32(payload, restart_end);
    if (restart_end + 4 + 4 * dense > p) return common::fail(corrupt_segment("v4 dense table exceeds payload"));
    t.region_start = restart_end + 4 + 4 * dense;
  }
  return t;
}

uint32_t restart_offset_at(BytesView payload, uint32_t i) { return load_u32(payload, 6 + 4 * size_t{i}); }

// Reads an entry's key part, rebuilding it in `key` from the previous key.
Status decode_key(Cursor& c, Bytes& key) {
  const uint16_t shared = ZK_TRY(c.u16());
  if (shared > key.size()) {
    return common::fail(
        corrupt_segment(fmt::format("entry shared prefix {} exceeds previous key {}", shared, key.size())));
  }
  const uint16_t suffix_len = ZK_TRY(c.u16());
  BytesView suffix = ZK_TRY(c.take(suffix_len));
  key.resize(shared);
  key.append(suffix);
  return {};
}

Status skip_entry_body(Cursor& c, bool has_replica) {
  const uint32_t value_len = ZK_TRY(c.u32());
  ZK_TRY(c.take(uint64_t{value_len} + 8 + 1 + (has_replica ? 8 : 0)));
  return {};
}

// One entry's body as it lies in the block: the value is borrowed.
struct EntryBody {
  BytesView value;
  uint64_t seq = 0;
  uint64_t replica = 0;
  uint8_t kind = kEntryPut;

  // The entry under `key`, with its own copy of the value.
  SegmentEntry to_entry(Bytes key) const {
    SegmentEntry e;
    e.key = std::move(key);
    e.value.assign(value);
    e.seq = seq;
    e.kind = kind;
    e.replica = replica;
    return e;
  }
};

// Reads the body that follows an entry's key, borrowing the value.
Status decode_body_view(Cursor& c, bool has_replica, EntryBody& out) {
  const uint32_t value_len = ZK_TRY(c.u32());
  out.value = ZK_TRY(c.take(value_len));
  out.seq = ZK_TRY(c.u64());
  out.kind = ZK_TRY(c.u8());
  out.replica = has_replica ? ZK_TRY(c.u64()) : 0;
  return {};
}

// Decodes the entry at `pos` of `data` in one step when all of its bytes
// are present, rebuilding its key in `key`, and returns the position after
// it. nullopt (with `key` untouched) when the entry is damaged or cut short:
// the caller then takes the cursor path, which reports the fault. Scans and
// lookups decode every entry they pass, so the per-field calls of the
// cursor path are kept off the common case.
std::optional<size_t> decode_entry_fast(BytesView data, size_t pos, bool has_replica, Bytes& key,
                                        EntryBody& out) {
  const size_t remain = data.size() - pos;
  if (remain < 4) return std::nullopt;
  const size_t shared = load_u16(data, pos);
  const size_t suffix_len = load_u16(data, pos + 2);
  const size_t fixed = kEntryFixedLen + (has_replica ? kReplicaFieldLen : 0);
  if (shared > key.size() || remain < fixed + suffix_len) return std::nullopt;
  const uint32_t value_len = load_u32(data, pos + 4 + suffix_len);
  if (remain - fixed - suffix_len < value_len) return std::nullopt;
  // Keys of one kind keep their length, so this resize rarely does more
  // than set it.
  key.resize(shared + suffix_len);
  copy_key_bytes(key.data() + shared, data.data() + pos + 4, suffix_len);
  const size_t value_at = pos + 8 + suffix_len;
  const size_t tail = value_at + value_len;
  out.value = data.substr(value_at, value_len);
  out.seq = load_u64(data, tail);
  out.kind = static_cast<uint8_t>(data[tail + 8]);
  out.replica = has_replica ? load_u64(data, tail + 9) : 0;
  return pos + fixed + suffix_len + value_len;
}

// The whole key stored by the restart entry at `offset` (shared must be 0).
Result<BytesView> restart_key(BytesView payload, size_t offset) {
  Cursor c(payload);
  ZK_TRY(c.take(offset));
  const uint16_t shared = ZK_TRY(c.u16());
  if (shared != 0) {
    return common::fail(corrupt_segment(fmt::format("restart entry at {} has shared prefix {}", offset, shared)));
  }
  const uint16_t len = ZK_TRY(c.u16());
  return c.take(len);
}

Status check_restart_offset(uint32_t offset, const PayloadTables& t, size_t payload_len) {
  if (offset < t.region_start || offset >= payload_len) {
    return common::fail(corrupt_segment(fmt::format("restart offset {} outside payload", offset)));
  }
  return {};
}

}  // namespace

// ---- opening ---------------------------------------------------------------

Result<std::shared_ptr<SegmentReader>> SegmentReader::open(const std::filesystem::path& path,
                                                           std::shared_ptr<BlockCache> cache,
                                                           std::shared_ptr<Stats> stats) {
  return open_file(path, file_system().open(path, OpenMode::Read), std::move(cache), std::move(stats));
}

Result<std::shared_ptr<SegmentReader>> SegmentReader::open(const DirectoryHandle& dir, std::string_view name,
                                                           std::shared_ptr<BlockCache> cache,
                                                           std::shared_ptr<Stats> stats) {
  return open_file(dir.path() / name, dir.open(name, OpenMode::Read), std::move(cache), std::move(stats));
}

Result<std::shared_ptr<SegmentReader>> SegmentReader::open_file(const std::filesystem::path& path,
                                                                IoResult<std::unique_ptr<File>> file,
                                                                std::shared_ptr<BlockCache> cache,
                                                                std::shared_ptr<Stats> stats) {
  std::shared_ptr<SegmentReader> r(new SegmentReader());
  r->path_ = path;
  r->stats_ = std::move(stats);
  if (!file) {
    return common::fail(FormatError::io(fmt::format("open segment {}: {}", path.string(), file.error().text())));
  }
  r->file_ = std::move(*file);  // closed by the destructor on every path
  auto size = r->file_->size();
  if (!size) {
    return common::fail(FormatError::io(fmt::format("segment metadata {}: {}", path.string(), size.error().text())));
  }
  r->file_size_ = *size;
  ZK_CHECK(r->open_inner());
  if (cache) {
    r->cache_id_ = cache->next_reader_id();
    r->cache_ = std::move(cache);
  }
  return r;
}

SegmentReader::~SegmentReader() {
  for (uint32_t b = 0; blocks_ && b < block_count_; ++b) delete blocks_[b].restart_index.load();
}

Result<Bytes> SegmentReader::read_at(uint64_t offset, uint64_t length) const {
  Bytes out;
  ZK_CHECK(read_into(out, offset, length));
  return out;
}

Result<void> SegmentReader::read_into(Bytes& out, uint64_t offset, uint64_t length) const {
  if (offset > file_size_ || file_size_ - offset < length) {
    return common::fail(truncated(length, offset, offset > file_size_ ? 0 : file_size_ - offset));
  }
  // The buffer is filled by the read alone: zeroing it first would cost a
  // pass over every block loaded.
  uint64_t done = 0;
  std::string why;
  // The callback's size argument is not used: libstdc++ 12 passes the
  // grown capacity there, not the requested length.
  out.resize_and_overwrite(length, [&](char* buf, size_t) {
    auto got = file_->read_at(offset, buf, length);
    if (!got) {
      why = got.error().text();
    } else {
      done = *got;
      if (done < length) why = "unexpected end of file";
    }
    return static_cast<size_t>(done);
  });
  if (done < length) {
    return common::fail(FormatError::io(fmt::format("segment read at {}: {}", offset, why)));
  }
  return {};
}

Status SegmentReader::open_inner() {
  // Header: the fixed part first, then each key once its length is known
  // to fit in the file.
  Bytes header = ZK_TRY(read_at(0, kSegmentHeaderStartLen));
  const uint16_t version = ZK_TRY(segment_header_version(header));
  if (version != kSegmentFormatVersion) {
    if (file_size_ >= kOtherVersionProbeLen) {
      Bytes first = ZK_TRY(read_at(0, kOtherVersionProbeLen));
      if (other_version_probe_ok(first)) {
        return common::fail(FormatError::unsupported(
            fmt::format("segment format version {} (this build: {})", version, kSegmentFormatVersion)));
      }
    }
    return common::fail(corrupt_segment(fmt::format("segment version {} damaged", version)));
  }
  for (uint64_t need; (need = segment_header_bytes_needed(header)) > header.size();) {
    header += ZK_TRY(read_at(header.size(), need - header.size()));
  }
  SegmentHeader h = ZK_TRY(decode_segment_header(header));
  const uint32_t header_blocks = h.data_blocks;
  entry_count_ = h.entry_count;
  min_key_ = std::move(h.min_key);
  max_key_ = std::move(h.max_key);
  seq_lo_ = h.seq_lo;
  seq_hi_ = h.seq_hi;

  // Walk the blocks: data blocks, then one index block, then one bloom block.
  Bytes skeleton = header;
  struct Found {
    uint64_t offset = 0, payload_len = 0;
    uint32_t count = 0;
    uint16_t version = 0;
  };
  std::vector<Found> data;
  std::optional<Found> index_block, bloom_block;
  uint64_t off = header.size();
  int prev_kind = 0;
  for (;;) {
    const uint64_t remain = file_size_ - off;
    auto no_room = [&] {
      return corrupt_segment(
          fmt::format("truncated: need a block or footer at offset {}, {} bytes remain", off, remain));
    };
    if (remain < 4) return common::fail(no_room());
    // One read for the magic and, when this is a block, its whole header:
    // a segment has a header per 16 KiB of data.
    Bytes bh = ZK_TRY(read_at(off, std::min<uint64_t>(remain, kBlockHeaderLen)));
    if (BytesView(bh).substr(0, 4) == kFooterMagic) break;
    if (remain < kBlockHeaderLen) return common::fail(no_room());
    const BlockHeader b = ZK_TRY(decode_block_header(bh));
    const int kind = static_cast<int>(b.kind);
    const uint64_t plen = b.payload_len;
    if (b.compression != 0) {
      return common::fail(FormatError::unsupported(fmt::format("block compression {}", b.compression)));
    }
    if (kind > 2 || kind < prev_kind) return common::fail(corrupt_segment("block types out of order"));
    prev_kind = kind;
    const bool known = b.version == 1 || (b.kind == BlockKind::kData && b.version >= 2 && b.version <= 4);
    if (!known) {
      if (b.version == 0) return common::fail(corrupt_segment("block version 0"));
      Bytes payload = ZK_TRY(read_at(off + kBlockHeaderLen, plen));
      if (block_checksum(bh, payload) == b.checksum) {
        return common::fail(FormatError::unsupported(
            fmt::format("block version {} (this build: data 1|2|3|4, index/bloom 1)", b.version)));
      }
      return common::fail(corrupt_segment(fmt::format("block version {} damaged", b.version)));
    }
    if (plen > remain - kBlockHeaderLen) {
      return common::fail(truncated(plen, off + kBlockHeaderLen, remain - kBlockHeaderLen));
    }
    Found f{off, plen, b.count, b.version};
    if (b.kind == BlockKind::kIndex) {
      if (index_block) return common::fail(corrupt_segment("two index blocks"));
      index_block = f;
    } else if (b.kind == BlockKind::kBloom) {
      if (bloom_block) return common::fail(corrupt_segment("two bloom blocks"));
      bloom_block = f;
    } else {
      if (plen / kEntryFixedLen < b.count) {
        return common::fail(corrupt_segment(fmt::format("{} entries cannot fit in {} bytes", b.count, plen)));
      }
      skeleton += bh;
      data.push_back(f);
    }
    off += kBlockHeaderLen + plen;
  }

  // Footer.
  if (file_size_ - off != kFooterLen) {
    return common::fail(corrupt_segment(
        fmt::format("footer must be exactly {} bytes at the end, {} remain", kFooterLen, file_size_ - off)));
  }
  Bytes footer_bytes = ZK_TRY(read_at(off, kFooterLen));
  const SegmentFooter footer = ZK_TRY(decode_footer(footer_bytes));
  if (footer.entry_count != entry_count_) return common::fail(corrupt_segment("footer entry_count mismatch"));

  if (!index_block) return common::fail(corrupt_segment("missing index block"));
  if (!bloom_block) return common::fail(corrupt_segment("missing bloom block"));
  if (data.empty() || data.size() != header_blocks) {
    return common::fail(
        corrupt_segment(fmt::format("header says {} data blocks, found {}", header_blocks, data.size())));
  }

  // Index and bloom blocks are contiguous (kinds are ordered and the bloom
  // block is unique), so one read covers both for the skeleton.
  const uint64_t tail_start = index_block->offset;
  const uint64_t tail_end = bloom_block->offset + kBlockHeaderLen + bloom_block->payload_len;
  Bytes tail_bytes = ZK_TRY(read_at(tail_start, tail_end - tail_start));
  index_ = tail_bytes.substr(kBlockHeaderLen, index_block->payload_len);
  bloom_ = tail_bytes.substr(bloom_block->offset - tail_start + kBlockHeaderLen, bloom_block->payload_len);

  blocks_ = std::make_unique<DataBlock[]>(data.size());
  block_count_ = header_blocks;  // the size of blocks_ from here on
  {
    Cursor c(index_);
    uint64_t sum = 0;
    for (size_t i = 0; i < data.size(); ++i) {
      DataBlock& b = blocks_[i];
      const IndexRecord rec = ZK_TRY(decode_index_record(c));
      b.first_key_pos = static_cast<uint32_t>(rec.first_key.data() - index_.data());
      b.first_key_len = static_cast<uint32_t>(rec.first_key.size());
      b.last_key_pos = static_cast<uint32_t>(rec.last_key.data() - index_.data());
      b.last_key_len = static_cast<uint32_t>(rec.last_key.size());
      const uint32_t count = rec.count;
      if (rec.offset != data[i].offset) {
        return common::fail(
            corrupt_segment(fmt::format("index says block at {}, found at {}", rec.offset, data[i].offset)));
      }
      if (count != data[i].count) {
        return common::fail(
            corrupt_segment(fmt::format("index says {} entries, block header says {}", count, data[i].count)));
      }
      b.offset = data[i].offset;
      b.payload_len = data[i].payload_len;
      b.entry_count = data[i].count;
      b.has_restarts = data[i].version >= 2;
      b.has_replica = data[i].version >= 3;
      b.has_dense = data[i].version == 4;
      sum += count;
    }
    if (!c.at_end()) return common::fail(corrupt_segment("index trailing bytes"));
    if (sum != entry_count_) {
      return common::fail(
          corrupt_segment(fmt::format("data blocks hold {} entries, header says {}", sum, entry_count_)));
    }
  }

  {
    Cursor c(bloom_);
    bloom_bits_ = ZK_TRY(c.u32());
    const uint64_t need = (uint64_t{bloom_bits_} + 7) / 8;
    if (c.remaining() != need) {
      return common::fail(corrupt_segment(
          fmt::format("bloom: m = {} needs {} bit-bytes, {} present", bloom_bits_, need, c.remaining())));
    }
  }

  if (index_block->count != header_blocks) return common::fail(corrupt_segment("index block entry count mismatch"));
  if (bloom_block->count != entry_count_) return common::fail(corrupt_segment("bloom block entry count mismatch"));

  skeleton += tail_bytes;
  skeleton += BytesView(footer_bytes).substr(0, kFooterCoveredLen);
  if (checksum64(skeleton) != footer.skeleton_checksum) {
    return common::fail(corrupt_segment("footer skeleton checksum mismatch"));
  }
  return {};
}

// ---- blocks ----------------------------------------------------------------

Result<BlockBuffer> SegmentReader::block_raw(uint32_t b) const {
  if (b >= block_count_) return common::fail(corrupt_segment(fmt::format("no data block {}", b)));
  return load_block(b);
}

Result<BlockBuffer> SegmentReader::load_block(uint32_t b, uint64_t timing_weight) const {
  if (BlockBuffer hit = cached_block(b, timing_weight)) return hit;
  return read_block(b, timing_weight);
}

BlockBuffer SegmentReader::cached_block(uint32_t b, uint64_t timing_weight) const {
  if (!cache_) return nullptr;
  const ReadTimer lookup = timer(timing_weight);
  BlockBuffer hit = cache_->get(cache_id_, b);
  count_time(&Stats::cache_lookup_ns, lookup);
  count(hit ? &Stats::cache_hits : &Stats::cache_misses, 1);
  return hit;
}

bool SegmentReader::intact(const DataBlock& block, BytesView bytes) const {
  const uint64_t print = fingerprint(bytes);
  if (print != 0 && print == block.verified_fingerprint.load(std::memory_order_relaxed)) return true;
  if (block_checksum(bytes, bytes.substr(kBlockHeaderLen)) != stored_block_checksum(bytes)) return false;
  if (print != 0) block.verified_fingerprint.store(print, std::memory_order_relaxed);
  return true;
}

Result<BlockBuffer> SegmentReader::read_block(uint32_t b, uint64_t timing_weight) const {
  const DataBlock& block = blocks_[b];
  const ReadTimer read = timer(timing_weight);
  // Into the room of a block the cache evicted, where it kept one.
  Bytes bytes = cache_ ? cache_->take_spare() : Bytes();
  ZK_CHECK(read_into(bytes, block.offset, kBlockHeaderLen + block.payload_len));
  // Checked on every load from the file, not only the first: a block that
  // left the cache may have changed on disk since.
  if (!intact(block, bytes)) return common::fail(corrupt_segment(fmt::format("data block {} checksum mismatch", b)));
  count_time(&Stats::block_read_ns, read);
  count(&Stats::blocks_read, 1);
  count(&Stats::bytes_read, bytes.size());
  auto buffer = std::make_shared<Bytes>(std::move(bytes));
  if (cache_) cache_->insert_owned(cache_id_, b, buffer);
  return BlockBuffer(std::move(buffer));
}

std::vector<AheadBlock> SegmentReader::read_ahead(uint32_t b, uint32_t n) const {
  const ReadTimer read = timer(1);
  std::vector<Bytes> bytes(n);
  std::vector<std::span<char>> buffers(n);
  for (uint32_t i = 0; i < n; ++i) {
    const size_t len = kBlockHeaderLen + blocks_[b + i].payload_len;
    // Filled by the read alone, as read_at's buffer is.
    bytes[i].resize_and_overwrite(len, [len](char*, size_t) { return len; });
    buffers[i] = std::span<char>(bytes[i].data(), len);
  }
  // Data blocks lie one after another from the first (open checked that
  // they tile the file up to the index block).
  auto got = file_->read_vector_at(blocks_[b].offset, buffers);
  uint32_t whole = 0;
  for (uint64_t left = got ? *got : 0; whole < n && left >= bytes[whole].size(); ++whole) left -= bytes[whole].size();
  // Blocks verified before are known by their fingerprints; the checksums
  // of the others are taken side by side.
  std::vector<uint64_t> prints(whole);
  std::vector<uint32_t> unknown;
  for (uint32_t i = 0; i < whole; ++i) {
    prints[i] = fingerprint(bytes[i]);
    if (prints[i] == 0 || prints[i] != blocks_[b + i].verified_fingerprint.load(std::memory_order_relaxed)) {
      unknown.push_back(i);
    }
  }
  std::vector<std::string_view> heads(unknown.size()), payloads(unknown.size());
  for (size_t u = 0; u < unknown.size(); ++u) {
    heads[u] = BytesView(bytes[unknown[u]]).substr(0, kBlockChecksummedLen);
    payloads[u] = BytesView(bytes[unknown[u]]).substr(kBlockHeaderLen);
  }
  std::vector<uint64_t> sums(unknown.size());
  common::checksum64_many(heads, payloads, sums);
  std::vector<AheadBlock> out(whole);
  for (uint32_t i = 0; i < whole; ++i) out[i].intact = true;
  for (size_t u = 0; u < unknown.size(); ++u) {
    const uint32_t i = unknown[u];
    out[i].intact = sums[u] == stored_block_checksum(bytes[i]);
    if (out[i].intact && prints[i] != 0) {
      blocks_[b + i].verified_fingerprint.store(prints[i], std::memory_order_relaxed);
    }
  }
  for (uint32_t i = 0; i < whole; ++i) out[i].bytes = std::make_shared<const Bytes>(std::move(bytes[i]));
  count_time(&Stats::block_read_ns, read);
  return out;
}

Result<BlockBuffer> SegmentReader::admit(uint32_t b, AheadBlock&& ahead) const {
  if (!ahead.intact) return common::fail(corrupt_segment(fmt::format("data block {} checksum mismatch", b)));
  count(&Stats::blocks_read, 1);
  count(&Stats::bytes_read, ahead.bytes->size());
  if (cache_) cache_->insert(cache_id_, b, ahead.bytes);
  return std::move(ahead.bytes);
}

uint32_t SegmentReader::ahead_window(uint32_t b, uint32_t most, const std::optional<Bytes>& upper) const {
  uint32_t n = 1;
  while (n < most && b + n < block_count_ && blocks_[b + n].offset == blocks_[b + n - 1].offset + kBlockHeaderLen +
                                                                         blocks_[b + n - 1].payload_len) {
    if (upper && !(first_key(b + n) < BytesView(*upper))) break;
    if (cache_ && cache_->contains(cache_id_, b + n)) break;
    ++n;
  }
  return n;
}

Result<std::vector<SegmentEntry>> SegmentReader::block_entries(uint32_t b) const {
  if (b >= block_count_) return common::fail(corrupt_segment(fmt::format("no data block {}", b)));
  return decode_block(b);
}

Result<std::vector<SegmentEntry>> SegmentReader::decode_block(uint32_t b, uint64_t timing_weight) const {
  const DataBlock& block = blocks_[b];
  BlockBuffer raw = ZK_TRY(load_block(b, timing_weight));
  const ReadTimer decode = timer(timing_weight);
  BytesView payload = BytesView(*raw).substr(kBlockHeaderLen);
  const PayloadTables t = ZK_TRY(payload_tables(payload, block.has_restarts, block.has_dense));
  Cursor c(payload);
  ZK_TRY(c.take(t.region_start));
  std::vector<SegmentEntry> out;
  // The count was checked against the payload size at open.
  out.reserve(block.entry_count);
  Bytes key;
  for (uint32_t i = 0; i < block.entry_count; ++i) {
    ZK_CHECK(decode_key(c, key));
    EntryBody body;
    ZK_CHECK(decode_body_view(c, block.has_replica, body));
    out.push_back(body.to_entry(key));
  }
  if (!c.at_end()) return common::fail(corrupt_segment(fmt::format("data block {} trailing bytes", b)));
  count_time(&Stats::decode_ns, decode);
  count(&Stats::entries_decoded, block.entry_count);
  return out;
}

Result<const SegmentReader::RestartIndex*> SegmentReader::restart_index(const DataBlock& block,
                                                                        BytesView payload) const {
  if (const RestartIndex* built = block.restart_index.load(std::memory_order_acquire)) return built;
  count(&Stats::restart_index_builds, 1);
  const PayloadTables t = ZK_TRY(payload_tables(payload, block.has_restarts, block.has_dense));
  auto idx = std::make_unique<RestartIndex>();
  idx->region_start = t.region_start;
  idx->offsets.reserve(t.restart_count);
  idx->key_bounds.reserve(size_t{t.restart_count} + 1);
  idx->key_bounds.push_back(0);
  for (uint32_t i = 0; i < t.restart_count; ++i) {
    const uint32_t off = restart_offset_at(payload, i);
    ZK_CHECK(check_restart_offset(off, t, payload.size()));
    BytesView key = ZK_TRY(restart_key(payload, off));
    if (i > 0 && !(key > idx->key(i - 1))) return common::fail(corrupt_segment("restart keys not strictly increasing"));
    idx->offsets.push_back(off);
    idx->keys.append(key);
    idx->key_bounds.push_back(static_cast<uint32_t>(idx->keys.size()));
  }
  idx->keys.shrink_to_fit();
  const RestartIndex* expected = nullptr;
  const RestartIndex* mine = idx.get();
  if (block.restart_index.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
    idx.release();
    return mine;
  }
  return expected;  // another thread stored its build first
}

Result<std::optional<SegmentEntry>> SegmentReader::block_get_v2(BytesView key, BytesView payload,
                                                                const DataBlock& block) const {
  // The tables were checked when the index was built; a cache hit does not
  // read them again.
  const RestartIndex* idx = ZK_TRY(restart_index(block, payload));
  const size_t r = idx->offsets.size();
  // lo = number of restart keys <= key.
  size_t lo = 0, hi = r;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (idx->key(mid) <= key) lo = mid + 1; else hi = mid;
  }
  if (lo == 0) return std::optional<SegmentEntry>();
  const size_t start = idx->offsets[lo - 1];
  const size_t end = lo == r ? payload.size() : idx->offsets[lo];
  if (end < start || start < idx->region_start) return common::fail(corrupt_segment("restart offsets not increasing"));
  const BytesView region = payload.substr(0, end);
  size_t pos = start;
  Bytes cur;
  uint64_t decoded = 0;
  std::optional<SegmentEntry> found;
  Status status;
  auto take_found = [&](const EntryBody& body) {
    found = body.to_entry(std::move(cur));  // the walk ends here
  };
  while (pos < region.size()) {
    EntryBody body;
    if (auto after = decode_entry_fast(region, pos, block.has_replica, cur, body)) {
      ++decoded;
      pos = *after;
      if (cur == key) {
        if (block.has_replica && body.replica != 0) continue;
        take_found(body);
        break;
      }
      if (BytesView(cur) > key) break;
      continue;
    }
    Cursor c(region);
    ZK_TRY(c.take(pos));
    if (status = decode_key(c, cur); !status) break;
    ++decoded;
    if (cur == key) {
      if (status = decode_body_view(c, block.has_replica, body); !status) break;
      pos = c.position();
      if (block.has_replica && body.replica != 0) continue;
      take_found(body);
      break;
    }
    if (BytesView(cur) > key) break;
    if (status = skip_entry_body(c, block.has_replica); !status) break;
    pos = c.position();
  }
  count(&Stats::entries_decoded, decoded);
  if (!status) return common::fail(std::move(status).error());
  return found;
}

// ---- point lookups ---------------------------------------------------------

uint32_t SegmentReader::first_block_not_below(BytesView key) const {
  uint32_t lo = 0, hi = block_count_;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (last_key(mid) < key) lo = mid + 1; else hi = mid;
  }
  return lo;
}

std::optional<uint32_t> SegmentReader::locate(BytesView key) const {
  const uint32_t b = first_block_not_below(key);
  if (b == block_count_ || first_key(b) > key) return std::nullopt;
  return b;
}

Result<std::optional<SegmentEntry>> SegmentReader::lookup_from(uint32_t b, BytesView key, BlockBuffer raw,
                                                               uint64_t timing_weight) const {
  for (;;) {
    const DataBlock& block = blocks_[b];
    std::optional<SegmentEntry> found;
    if (!block.has_restarts) {
      // Version-1 blocks carry no replica ids: the first equal key answers.
      std::vector<SegmentEntry> entries = ZK_TRY(decode_block(b, timing_weight));
      for (auto& e : entries) {
        if (e.key == key) {
          found = std::move(e);
          break;
        }
      }
    } else {
      if (!raw) raw = ZK_TRY(load_block(b, timing_weight));
      const ReadTimer decode = timer(timing_weight);
      auto r = block_get_v2(key, BytesView(*raw).substr(kBlockHeaderLen), block);
      count_time(&Stats::decode_ns, decode);
      found = ZK_TRY(std::move(r));
    }
    if (found) return found;
    // The versions of a key may continue in the next block. When every
    // version here carries a replica id, the visible one may lie there.
    if (b + 1 >= block_count_ || last_key(b) != key || first_key(b + 1) != key) return found;
    ++b;
    raw = nullptr;
  }
}

Result<std::optional<SegmentEntry>> SegmentReader::get(BytesView key, uint64_t timing_weight) const {
  const ReadTimer locating = timer(timing_weight);
  std::optional<uint32_t> b = locate(key);
  count_time(&Stats::locate_ns, locating);
  if (!b) return std::optional<SegmentEntry>();
  return lookup_from(*b, key, nullptr, timing_weight);
}

Result<std::vector<std::optional<SegmentEntry>>> SegmentReader::get_many(std::span<const Bytes> keys) const {
  std::vector<BytesView> views(keys.begin(), keys.end());
  return get_many(std::span<const BytesView>(views));
}

Result<std::vector<std::optional<SegmentEntry>>> SegmentReader::get_many(std::span<const BytesView> keys) const {
  const ReadTimer locating = timer(1);
  // Block index -> request positions, blocks ascending, positions in request
  // order, so each block is loaded once.
  std::map<uint32_t, std::vector<size_t>> by_block;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (auto b = locate(keys[i])) by_block[*b].push_back(i);
  }
  count_time(&Stats::locate_ns, locating);
  std::vector<std::optional<SegmentEntry>> out(keys.size());
  for (const auto& [b, positions] : by_block) {
    BlockBuffer raw;
    if (blocks_[b].has_restarts) {
      raw = ZK_TRY(load_block(b));
    }
    for (size_t i : positions) {
      out[i] = ZK_TRY(lookup_from(b, keys[i], raw, 1));
    }
  }
  return out;
}

bool SegmentReader::bloom_may_contain_hashes(uint64_t h1, uint64_t h2) const {
  return storage::bloom_may_contain(BytesView(bloom_).substr(4), bloom_bits_, BloomHashes{h1, h2});
}

// ---- scans -----------------------------------------------------------------

SegmentScan SegmentReader::scan_iter(BytesView start, std::optional<BytesView> upper) const {
  std::optional<Bytes> up;
  if (upper) up.emplace(*upper);
  return SegmentScan(shared_from_this(), Bytes(start), std::move(up), first_block_not_below(start));
}

SegmentIter SegmentReader::iter() const { return SegmentIter(shared_from_this()); }

Result<std::optional<SegmentReader::InPlace>> SegmentReader::last_visible_below(BytesView lower,
                                                                              BytesView upper) const {
  Bytes bound(upper);
  while (compare_keys(lower, bound) < 0) {
    // The greatest key below the bound lies in the first block that
    // reaches the bound when that block begins below it, else it ends the
    // block before.
    const uint32_t b = first_block_not_below(bound);
    uint32_t in = b;
    if (b == block_count_ || compare_keys(first_key(b), bound) >= 0) {
      // Nothing to read when that block ends below the range.
      if (b == 0 || compare_keys(last_key(b - 1), lower) < 0) break;
      in = b - 1;
    }
    const BytesView from = std::max(lower, first_key(in));
    // A scan from the block's first key starts in the block before when
    // that key's versions begin there, so the visible one is found.
    SegmentScan scan = scan_iter(from, BytesView(bound));
    std::optional<InPlace> last;
    while (ZK_TRY(scan.next_view())) {
      if (!last) last.emplace();
      assign_key(last->key, scan.key());
      last->seq = scan.seq();
      last->kind = scan.kind();
      last->block = scan.block();
      last->value = scan.value();
    }
    if (last) return last;
    // Only replica versions from `from` up: on below them.
    bound.assign(from);
  }
  return std::optional<InPlace>();
}

SegmentScan::SegmentScan(std::shared_ptr<const SegmentReader> reader, Bytes start, std::optional<Bytes> upper,
                         uint32_t first_block)
    : reader_(std::move(reader)),
      start_(std::move(start)),
      upper_(std::move(upper)),
      next_block_(first_block),
      decoded_(reader_->stats_.get()) {}

Status SegmentScan::enter_block() {
  decoded_.flush();
  const SegmentReader& r = *reader_;
  const auto& block = r.blocks_[next_block_];
  BlockBuffer raw = ZK_TRY(block_bytes(next_block_));
  BytesView payload = BytesView(*raw).substr(kBlockHeaderLen);
  const PayloadTables t = ZK_TRY(payload_tables(payload, block.has_restarts, block.has_dense));
  size_t pos = t.region_start;
  if (block.has_restarts && t.restart_count > 0) {
    // Start at the last restart whose key is <= start; decoding the restart
    // keys directly keeps a scan from building the point-lookup index.
    uint32_t lo = 0, hi = t.restart_count;
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      const uint32_t off = restart_offset_at(payload, mid);
      ZK_CHECK(check_restart_offset(off, t, payload.size()));
      BytesView key = ZK_TRY(restart_key(payload, off));
      if (key <= BytesView(start_)) lo = mid + 1; else hi = mid;
    }
    const uint32_t at = lo == 0 ? 0 : lo - 1;
    const uint32_t off = restart_offset_at(payload, at);
    ZK_CHECK(check_restart_offset(off, t, payload.size()));
    pos = off;
  }
  block_ = std::move(raw);
  block_last_ = r.last_key(next_block_);
  payload_ = payload;
  pos_ = pos;
  has_replica_ = block.has_replica;
  key_.clear();
  ++next_block_;
  return {};
}

Result<BlockBuffer> SegmentScan::block_bytes(uint32_t b) {
  const SegmentReader& r = *reader_;
  run_ = run_ > 0 && b == last_entered_ + 1 ? run_ + 1 : 1;
  last_entered_ = b;
  // What the walk passed over is dropped.
  while (!ahead_.empty() && ahead_first_ < b) {
    ahead_.pop_front();
    ++ahead_first_;
  }
  std::optional<AheadBlock> mine;
  if (!ahead_.empty() && ahead_first_ == b) {
    mine.emplace(std::move(ahead_.front()));
    ahead_.pop_front();
    ++ahead_first_;
  }
  // The cache is asked first, as for every load.
  if (BlockBuffer hit = r.cached_block(b, 1)) return hit;
  if (mine) return r.admit(b, std::move(*mine));
  if (read_ahead_ && run_ >= 2 && !ahead_failed_) {
    const uint32_t n = r.ahead_window(b, std::min(run_, kAheadMost), upper_);
    if (n >= 2) {
      std::vector<AheadBlock> read = r.read_ahead(b, n);
      if (!read.empty()) {
        ahead_.assign(std::make_move_iterator(read.begin() + 1), std::make_move_iterator(read.end()));
        ahead_first_ = b + 1;
        return r.admit(b, std::move(read.front()));
      }
      // The read failed or came back short: the block is read alone, which
      // reports why, and so is every later one.
      ahead_failed_ = true;
    }
  }
  return r.read_block(b, 1);
}

Result<bool> SegmentScan::seek_forward(BytesView key) {
  assign_key(start_, key);
  if (!block_reaches(key)) {
    block_ = nullptr;
    finished_ = false;
    has_emitted_ = false;
    next_block_ = reader_->first_block_not_below(key);
  }
  // Entries below the new start are passed over as a fresh scan would.
  return next_view();
}

Status SegmentScan::skip_to_restart(BytesView key) {
  const SegmentReader& r = *reader_;
  const auto& block = r.blocks_[next_block_ - 1];  // the block in hand
  if (!block.has_restarts) return {};
  const SegmentReader::RestartIndex* idx = ZK_TRY(r.restart_index(block, payload_));
  // lo = number of restart keys <= key. A restart stands at the first
  // version of its key, so every version of `key` lies after the one found.
  size_t lo = 0, hi = idx->offsets.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (compare_keys(idx->key(mid), key) <= 0) lo = mid + 1; else hi = mid;
  }
  if (lo > 0 && idx->offsets[lo - 1] > pos_) {
    pos_ = idx->offsets[lo - 1];
    key_.clear();  // a restart entry holds its whole key
  }
  return {};
}

Result<SegmentScan::Landed> SegmentScan::seek_within(BytesView key) {
  // Standing on the emitted version, below `key`: the entries from here on
  // that are not below `key` are above it, so none repeats it. A key this
  // many entries on or further (reads that skip most keys, as an index's
  // candidates do) is reached through the block's restart points instead:
  // every entry they pass over is below it.
  uint32_t passed = 0;
  for (;;) {
    if (++passed == kRestartInterval) ZK_CHECK(skip_to_restart(key));
    EntryBody body;
    std::optional<size_t> after;
    if (pos_ < payload_.size()) after = decode_entry_fast(payload_, pos_, has_replica_, key_, body);
    if (!after) {
      // The block's end, or an entry only the careful decoder reads: on as
      // seek_forward goes.
      const bool more = ZK_TRY(seek_forward(key));
      if (!more) return Landed::End;
      return keys_equal(key_, key) ? Landed::Here : Landed::Beyond;
    }
    decoded_.one();
    const int c = compare_keys(key_, key);
    if (c < 0) {
      pos_ = *after;
      continue;
    }
    if (upper_ && compare_keys(key_, *upper_) >= 0) {
      finish();
      return Landed::End;
    }
    pos_ = *after;
    if (has_replica_ && body.replica != 0) continue;
    assign_key(start_, key);
    value_ = body.value;
    seq_ = body.seq;
    kind_ = body.kind;
    assign_key(emitted_, key_);
    has_emitted_ = true;
    return c == 0 ? Landed::Here : Landed::Beyond;
  }
}

Result<std::optional<SegmentEntry>> SegmentScan::next() {
  const bool more = ZK_TRY(next_view());
  if (!more) return std::optional<SegmentEntry>();
  SegmentEntry e;
  e.key = key_;
  e.value.assign(value_);
  e.seq = seq_;
  e.kind = kind_;
  return std::optional<SegmentEntry>(std::move(e));
}

Result<bool> SegmentScan::next_view() {
  const SegmentReader& r = *reader_;
  for (;;) {
    if (finished_) return false;
    if (!block_) {
      if (next_block_ >= r.block_count_ || (upper_ && r.first_key(next_block_) >= BytesView(*upper_))) {
        finish();
        return false;
      }
      ZK_CHECK(enter_block());
    }
    if (pos_ >= payload_.size()) {
      block_ = nullptr;
      continue;
    }
    EntryBody body;
    if (auto after = decode_entry_fast(payload_, pos_, has_replica_, key_, body)) {
      decoded_.one();
      if (compare_keys(key_, start_) < 0) {
        pos_ = *after;
        continue;
      }
      if (upper_ && compare_keys(key_, *upper_) >= 0) {
        finish();
        return false;
      }
      pos_ = *after;
      if (has_emitted_ && keys_equal(key_, emitted_)) continue;
    } else {
      // A damaged or short entry: field by field, so that the fault is
      // reported exactly where it lies.
      Cursor c(payload_);
      ZK_TRY(c.take(pos_));
      ZK_CHECK(decode_key(c, key_));
      decoded_.one();
      if (BytesView(key_) < BytesView(start_)) {
        ZK_CHECK(skip_entry_body(c, has_replica_));
        pos_ = c.position();
        continue;
      }
      if (upper_ && BytesView(key_) >= BytesView(*upper_)) {
        finish();
        return false;
      }
      if (has_emitted_ && keys_equal(key_, emitted_)) {
        ZK_CHECK(skip_entry_body(c, has_replica_));
        pos_ = c.position();
        continue;
      }
      ZK_CHECK(decode_body_view(c, has_replica_, body));
      pos_ = c.position();
    }
    if (has_replica_ && body.replica != 0) continue;
    value_ = body.value;
    seq_ = body.seq;
    kind_ = body.kind;
    assign_key(emitted_, key_);
    has_emitted_ = true;
    return true;
  }
}

Result<std::optional<SegmentEntry>> SegmentIter::next() {
  while (pos_ >= entries_.size()) {
    if (next_block_ >= reader_->block_count_) return std::optional<SegmentEntry>();
    entries_ = ZK_TRY(reader_->decode_block(next_block_));
    pos_ = 0;
    ++next_block_;
  }
  return std::optional<SegmentEntry>(std::move(entries_[pos_++]));
}

Status SegmentIter::seek(BytesView key) {
  entries_.clear();
  pos_ = 0;
  next_block_ = reader_->first_block_not_below(key);
  if (next_block_ >= reader_->block_count_) return {};
  entries_ = ZK_TRY(reader_->decode_block(next_block_));
  ++next_block_;
  pos_ = static_cast<size_t>(
      std::partition_point(entries_.begin(), entries_.end(), [&](const SegmentEntry& e) { return e.key < key; }) -
      entries_.begin());
  return {};
}

}  // namespace zelkor::storage
