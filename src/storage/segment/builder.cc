#include "storage/segment/builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>

#include "storage/base/side_task.h"
#include "storage/segment/bloom.h"

namespace zelkor::storage {

namespace {

using common::put_u16_le;
using common::put_u32_le;
using common::put_u64_le;

// Compares eight bytes at a time: every entry is measured against the
// previous key twice (block cut and encoding).
size_t common_prefix(BytesView a, BytesView b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      const uint64_t diff = x ^ y;
      const int zeros = std::endian::native == std::endian::little ? std::countr_zero(diff) : std::countl_zero(diff);
      return i + static_cast<size_t>(zeros / 8);
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// How many entries ahead the passes over the entries fetch key and value
// bytes, which a flush borrows from memtable nodes scattered in memory.
constexpr size_t kPrefetchAhead = 8;

// Checks the entries in one pass (a flush hands over a whole memtable); each
// rule keeps its first offender, and the first rule broken, in the order
// below, is reported.
Status check_entries(const SegmentBuilderOptions& options, std::span<const SegmentEntryView> entries) {
  if (options.target_block_size == 0) return common::fail(FormatError::invalid("target block size must be > 0"));
  if (entries.empty()) return common::fail(FormatError::invalid("cannot publish an empty segment"));
  // Without the replica field an entry's id would be dropped and the version
  // read back as a plain one, visible to every reader.
  const bool replica_field = options.restarts && (options.replica_ids || options.dense_table);
  const SegmentEntryView* long_key = nullptr;
  const SegmentEntryView* long_value = nullptr;
  const SegmentEntryView* stray_replica = nullptr;
  bool duplicate = false, out_of_order = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // Keys of a memtable lie in the order they were written, not in key
    // order: fetch a few entries ahead.
    if (i + kPrefetchAhead < entries.size()) __builtin_prefetch(entries[i + kPrefetchAhead].key.data());
    if (!long_key && e.key.size() > kMaxKeyLen) long_key = &e;
    if (!long_value && e.value.size() > std::numeric_limits<uint32_t>::max()) long_value = &e;
    if (!stray_replica && !replica_field && e.replica != 0) stray_replica = &e;
    if (i > 0) {
      const auto& prev = entries[i - 1];
      const int c = e.key.compare(prev.key);
      if (c == 0 && e.seq == prev.seq) {
        duplicate = true;
      } else if (c < 0 || (c == 0 && e.seq > prev.seq)) {
        out_of_order = true;
      }
    }
  }
  if (long_key) {
    return common::fail(FormatError::invalid(
        fmt::format("key length {} exceeds the {} byte format limit", long_key->key.size(), kMaxKeyLen)));
  }
  // The format stores value lengths and the bloom filter's bit count (10 per
  // entry) in 32 bits; past that they would be written truncated.
  if (long_value) {
    return common::fail(FormatError::invalid(fmt::format("value length {} exceeds the {} byte format limit",
                                                         long_value->value.size(),
                                                         std::numeric_limits<uint32_t>::max())));
  }
  if (stray_replica) {
    return common::fail(FormatError::invalid(
        fmt::format("entry with replica id {} in a segment written without replica ids", stray_replica->replica)));
  }
  if (entries.size() > std::numeric_limits<uint32_t>::max() / kBloomBitsPerEntry) {
    return common::fail(FormatError::invalid(fmt::format("{} entries exceed the segment format limit", entries.size())));
  }
  if (duplicate) return common::fail(FormatError::invalid("duplicate (key, seq) pair"));
  if (out_of_order) {
    return common::fail(FormatError::invalid("entries not in publish order (key asc, seq desc within key)"));
  }
  return {};
}

// Encodes the entries region of one data block with its restart and dense
// tables. Entries are prefix-compressed against the previous entry of the
// block; restart entries store the whole key and mark where a lookup may
// start decoding. The previous and restart keys are borrowed from the
// entries, which outlive the publication. One builder serves every block of
// a segment, so its buffers are allocated once.
class DataBlockBuilder {
 public:
  explicit DataBlockBuilder(const SegmentBuilderOptions& options) : options_(options) {
    region_.reserve(std::min<uint64_t>(options.target_block_size, kMaxReservedRegion) + 256);
  }

  // Starts the next block.
  void reset() {
    region_.clear();
    restarts_.clear();
    dense_.clear();
    prev_key_ = {};
    last_restart_key_ = {};
    has_restart_ = false;
    run_offset_ = 0;
    run_shared_ = 0;
    run_recorded_ = false;
    count_ = 0;
  }

  bool empty() const { return count_ == 0; }
  uint32_t count() const { return count_; }
  // Size of the entries region so far, which the block cut compares with the
  // target.
  uint64_t region_size() const { return region_.size(); }

  // Size `key`/`value` would add without the restart and dense adjustments.
  uint64_t candidate_size(const SegmentEntryView& e) const {
    size_t shared = count_ == 0 ? 0 : common_prefix(e.key, prev_key_);
    return entry_fixed_len() + e.key.size() - shared + e.value.size();
  }

  void add(const SegmentEntryView& e) {
    const BytesView key = e.key;
    const bool has_prev = count_ > 0;
    const bool new_key = !has_prev || key > prev_key_;
    const bool at_interval = count_ % kRestartInterval == 0;
    const bool restart_due = options_.restarts && at_interval && (!has_restart_ || key > last_restart_key_);
    const bool dense_point = options_.dense_table && at_interval;
    const size_t shared = (restart_due || dense_point || !has_prev) ? 0 : common_prefix(key, prev_key_);

    if (new_key) {
      run_offset_ = region_.size();
      run_shared_ = shared;
      run_recorded_ = true;
    }
    if (restart_due) {
      // A restart falling inside a run of one key's versions moves back to
      // the run's first entry, so that every version of a key lies after the
      // restart a lookup starts from.
      if (!new_key && run_recorded_ && run_shared_ > 0) expand_run_start(key);
      restarts_.push_back(static_cast<uint32_t>(run_offset_));
      last_restart_key_ = key;
      has_restart_ = true;
      run_recorded_ = false;
    }
    if (dense_point) dense_.push_back(static_cast<uint32_t>(region_.size()));

    put_u16_le(region_, static_cast<uint16_t>(shared));
    put_u16_le(region_, static_cast<uint16_t>(key.size() - shared));
    region_.append(key.substr(shared));
    put_u32_le(region_, static_cast<uint32_t>(e.value.size()));
    region_.append(e.value);
    put_u64_le(region_, e.seq);
    region_.push_back(static_cast<char>(e.kind));
    if (options_.replica_ids) put_u64_le(region_, e.replica);

    prev_key_ = key;
    ++count_;
  }

  // An upper bound of the payload length once `e` is added: its whole key
  // twice (the entry and, at worst, a run start rewritten to a restart), its
  // value, and one more restart and dense offset.
  uint64_t payload_bound_with(const SegmentEntryView& e) const {
    const uint64_t tables = !options_.restarts ? 0 : 6 + 4 * (restarts_.size() + 1) +
                                                     (options_.dense_table ? 4 + 4 * (dense_.size() + 1) : 0);
    return tables + region_.size() + 2 * (entry_fixed_len() + e.key.size()) + e.value.size();
  }

  uint16_t version() const {
    if (!options_.restarts) return 1;
    if (options_.dense_table) return 4;
    return options_.replica_ids ? 3 : 2;
  }

  // The whole data block: header, tables and entries, written into one
  // buffer. Its header is left for seal_block, which the segment's blocks
  // go through together.
  Bytes unsealed_block() const {
    const uint32_t table_len = !options_.restarts ? 0 : static_cast<uint32_t>(
        6 + 4 * restarts_.size() + (options_.dense_table ? 4 + 4 * dense_.size() : 0));
    Bytes out;
    out.reserve(kBlockHeaderLen + table_len + region_.size());
    out.append(kBlockHeaderLen, '\0');
    if (!options_.restarts) {
      out.append(region_);
      return out;
    }
    put_u16_le(out, kRestartInterval);
    put_u32_le(out, static_cast<uint32_t>(restarts_.size()));
    for (uint32_t off : restarts_) put_u32_le(out, off + table_len);
    if (options_.dense_table) {
      put_u32_le(out, static_cast<uint32_t>(dense_.size()));
      for (uint32_t off : dense_) put_u32_le(out, off + table_len);
    }
    out.append(region_);
    return out;
  }

 private:
  size_t entry_fixed_len() const { return kEntryFixedLen + (options_.replica_ids ? kReplicaFieldLen : 0); }

  // Rewrites the run's first entry to store the whole key (shared 0) and
  // shifts every recorded offset behind it.
  void expand_run_start(BytesView key) {
    const size_t grow = run_shared_;
    const size_t at = run_offset_;
    const uint16_t old_suffix = static_cast<uint16_t>(
        static_cast<uint8_t>(region_[at + 2]) | (static_cast<uint8_t>(region_[at + 3]) << 8));
    Bytes head;
    put_u16_le(head, 0);
    put_u16_le(head, static_cast<uint16_t>(old_suffix + grow));
    head.append(key.substr(0, grow));
    region_.replace(at, 4, head);
    for (auto& off : restarts_) if (off > at) off += static_cast<uint32_t>(grow);
    for (auto& off : dense_) if (off > at) off += static_cast<uint32_t>(grow);
    run_shared_ = 0;
  }

  // Blocks past this target grow their buffer as they fill.
  static constexpr uint64_t kMaxReservedRegion = 1 << 20;

  const SegmentBuilderOptions& options_;
  Bytes region_;
  std::vector<uint32_t> restarts_;
  std::vector<uint32_t> dense_;
  BytesView prev_key_;
  BytesView last_restart_key_;
  bool has_restart_ = false;
  size_t run_offset_ = 0;
  size_t run_shared_ = 0;
  bool run_recorded_ = false;
  uint32_t count_ = 0;
};

struct EncodedBlock {
  Bytes bytes;          // header and payload
  BytesView first_key;  // borrowed from the entries
  BytesView last_key;
  uint32_t count = 0;
};

// Seals the data blocks and writes them, in order from `offset` on, while
// later blocks are still being encoded: one task seals (the checksums are
// most of the cost), another writes behind it and starts the written
// ranges on their way to the disk, so the final sync has little left to
// wait for. Blocks are kept (in a deque, which never moves them) for the
// index, the skeleton and the file checksum that follow.
class BlockWriter {
 public:
  explicit BlockWriter(uint16_t version) : version_(version) {}
  ~BlockWriter() { stop(); }
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  void add(EncodedBlock b) {
    {
      std::lock_guard g(mu_);
      blocks_.push_back(std::move(b));
    }
    changed_.notify_all();
  }
  // Whether a write has failed: the encoding can stop early.
  bool failed() const { return failed_.load(std::memory_order_relaxed); }

  // Starts sealing and writing through `sink` at `offset`: the blocks added
  // so far and every one added until `close`.
  void start(PublishSink& sink, uint64_t offset) {
    sealer_.emplace([this] { seal_all(); });
    writer_.emplace([this, &sink, offset] { status_ = write_all(sink, offset); });
  }
  // Waits until every block added is written; then the blocks are the
  // caller's again.
  Status close() {
    stop();
    return std::move(status_);
  }
  const std::deque<EncodedBlock>& blocks() const { return blocks_; }

 private:
  // Writes are handed to the system for writeback in steps of this size.
  static constexpr uint64_t kWritebackStep = 4ull << 20;

  void stop() {
    {
      std::lock_guard g(mu_);
      closed_ = true;
    }
    changed_.notify_all();
    if (sealer_) sealer_->join();
    if (writer_) writer_->join();
  }

  // Block `i` once the stage before has passed it, or null when that stage
  // has ended without it or a write has failed. `passed` counts the blocks
  // the stage before has passed, `ended` says it has ended; both are read
  // under mu_.
  template <typename Passed, typename Ended>
  EncodedBlock* next(size_t i, Passed passed, Ended ended) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return i < passed() || ended() || failed(); });
    return i < passed() && !failed() ? &blocks_[i] : nullptr;
  }

  void seal_all() {
    for (size_t i = 0;; ++i) {
      EncodedBlock* b = next(i, [this] { return blocks_.size(); }, [this] { return closed_; });
      if (b == nullptr) break;
      seal_block(b->bytes, BlockKind::kData, b->count, version_);
      {
        std::lock_guard g(mu_);
        sealed_ = i + 1;
      }
      changed_.notify_all();
    }
    {
      std::lock_guard g(mu_);
      sealing_done_ = true;
    }
    changed_.notify_all();
  }

  Status write_all(PublishSink& sink, uint64_t offset) {
    uint64_t handed = offset;  // written out up to here
    for (size_t i = 0;; ++i) {
      EncodedBlock* b = next(i, [this] { return sealed_; }, [this] { return sealing_done_; });
      if (b == nullptr) return {};
      if (Status written = sink.write_at(offset, b->bytes); !written) {
        {
          std::lock_guard g(mu_);  // so that a stage about to wait sees it
          failed_.store(true, std::memory_order_relaxed);
        }
        changed_.notify_all();
        return written;
      }
      offset += b->bytes.size();
      if (offset - handed >= kWritebackStep) {
        sink.start_writeback(handed, offset - handed);
        handed = offset;
      }
    }
  }

  const uint16_t version_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<EncodedBlock> blocks_;  // guarded by mu_ until close
  size_t sealed_ = 0;                // guarded by mu_
  bool closed_ = false;              // guarded by mu_
  bool sealing_done_ = false;        // guarded by mu_
  std::atomic<bool> failed_{false};
  Status status_;                    // set by the writing task
  // Last: joined before the rest goes.
  std::optional<SideTask> sealer_;
  std::optional<SideTask> writer_;
};

// Checks, encodes and publishes one segment's entries, at `final_path` or,
// when `dir` is given, under its file name in `dir`.
Result<PublishedSegment> publish_segment(const SegmentBuilderOptions& in_options,
                                         const std::filesystem::path& final_path, const DirectoryHandle* dir,
                                         const std::optional<std::string>& stage,
                                         std::span<const SegmentEntryView> entries) {
  ZK_CHECK(check_entries(in_options, entries));
  // The block version decides what readers expect: no tables and no replica
  // ids without restarts, and a dense table implies replica ids.
  SegmentBuilderOptions options = in_options;
  if (!options.restarts) options.replica_ids = options.dense_table = false;
  if (options.dense_table) options.replica_ids = true;
  const uint64_t n = entries.size();
  uint64_t seq_lo = entries.front().seq;
  uint64_t seq_hi = seq_lo;
  for (const auto& e : entries) {
    seq_lo = std::min(seq_lo, e.seq);
    seq_hi = std::max(seq_hi, e.seq);
  }

  // Cut and encode the data blocks. The cut compares the region size with
  // the target before each entry, so the number of blocks, which the header
  // holds, is known only at the end: the blocks are written after the room
  // the header takes, as they are cut, and the header last.
  BloomBuilder bloom(static_cast<uint32_t>(n * kBloomBitsPerEntry));
  std::unordered_map<SegmentReplicaId, SegmentAnchor> anchors;
  const Bytes min_key(entries.front().key), max_key(entries.back().key);
  const uint64_t header_len = encode_segment_header(SegmentHeader{0, n, min_key, max_key, seq_lo, seq_hi}).size();
  DataBlockBuilder builder(options);
  BlockWriter writer(builder.version());
  auto encode = [&]() -> Status {
    size_t block_start = 0;
    auto finish_block = [&](size_t end) {
      EncodedBlock b;
      b.count = builder.count();
      b.first_key = entries[block_start].key;
      b.last_key = entries[end - 1].key;
      b.bytes = builder.unsealed_block();
      writer.add(std::move(b));
      builder.reset();
      block_start = end;
    };
    uint32_t block = 0;  // the number of the block being filled
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      if (i + kPrefetchAhead < entries.size()) {
        __builtin_prefetch(entries[i + kPrefetchAhead].key.data());
        __builtin_prefetch(entries[i + kPrefetchAhead].value.data());
      }
      if (!builder.empty() && builder.region_size() + builder.candidate_size(e) > options.target_block_size) {
        finish_block(i);
        ++block;
        if (writer.failed()) return {};  // close() gives the write's error
      }
      // Block headers store the payload length in 32 bits; checked before
      // the entry's bytes are copied.
      if (builder.payload_bound_with(e) > std::numeric_limits<uint32_t>::max()) {
        return common::fail(FormatError::invalid(
            fmt::format("data block {} would exceed the format's u32 payload length", block)));
      }
      if (options.replica_ids && e.replica != 0) {
        SegmentAnchor a{e.replica, e.seq, block, builder.count()};
        auto [it, inserted] = anchors.try_emplace(e.replica, a);
        if (!inserted && e.seq > it->second.seq) it->second = a;
      }
      builder.add(e);
      // Versions of one key lie together and set the same bits: one digest
      // per key.
      if (i == 0 || e.key != entries[i - 1].key) bloom.add(e.key);
    }
    finish_block(entries.size());
    return {};
  };
  // Whether no block can reach the 32-bit payload limit, so that the blocks
  // may be written while they are encoded. Otherwise every block is encoded
  // first: a segment that breaks the limit is refused before anything is
  // written.
  uint64_t largest_entry = 0;
  for (const auto& e : entries) largest_entry = std::max<uint64_t>(largest_entry, e.key.size() + e.value.size());
  constexpr uint64_t kStreamedLimit = 1ull << 30;
  const bool streamed = options.target_block_size + 2 * (largest_entry + kEntryFixedLen + kReplicaFieldLen) <= kStreamedLimit;
  if (!streamed) ZK_CHECK(encode());

  PublishedSegment out;
  // The file's checksum is one pass over bytes already encoded: it is
  // hashed beside the last writes and the sync rather than after them.
  common::Sha256 file_sum;
  Bytes header, tail;  // around the blocks; outlive the hashing task
  std::optional<SideTask> file_hash;
  auto write_all = [&](PublishSink& sink) -> Status {
    writer.start(sink, header_len);
    Status encoded = streamed ? encode() : Status{};
    Status written = writer.close();
    ZK_CHECK(written);
    ZK_CHECK(encoded);
    const std::deque<EncodedBlock>& blocks = writer.blocks();

    header = encode_segment_header(
        SegmentHeader{static_cast<uint32_t>(blocks.size()), n, min_key, max_key, seq_lo, seq_hi});
    Bytes index_payload;
    uint64_t offset = header.size();
    for (const auto& b : blocks) {
      encode_index_record(index_payload, IndexRecord{b.first_key, b.last_key, offset, b.count});
      offset += b.bytes.size();
    }
    tail = encode_block(BlockKind::kIndex, static_cast<uint32_t>(blocks.size()), index_payload, 1);
    Bytes bloom_payload;
    put_u32_le(bloom_payload, bloom.bit_count());
    bloom_payload.append(bloom.bytes());
    tail += encode_block(BlockKind::kBloom, static_cast<uint32_t>(n), bloom_payload, 1);

    // The footer's checksum covers the skeleton: everything but the data
    // payloads, which carry their own checksums.
    common::Sha256 skeleton;
    skeleton.update(header);
    for (const auto& b : blocks) skeleton.update(BytesView(b.bytes).substr(0, kBlockHeaderLen));
    skeleton.update(tail);  // the index and bloom blocks
    tail += encode_footer(n, skeleton);

    file_hash.emplace([&file_sum, &writer, &header, &tail] {
      file_sum.update(header);
      for (const auto& b : writer.blocks()) file_sum.update(b.bytes);
      file_sum.update(tail);
    });
    ZK_CHECK(sink.write_at(0, header));
    ZK_CHECK(sink.write_at(offset, tail));
    out.file_len = sink.written();
    return {};
  };
  std::optional<std::string_view> stage_label;
  if (stage) stage_label = *stage;
  const Status published =
      dir != nullptr
          ? publish_atomic_writer_staged(*dir, final_path.filename().string(), stage_label, write_all)
          : publish_atomic_writer_staged(final_path, stage_label, write_all);
  if (file_hash) file_hash->join();
  ZK_CHECK(published);
  common::Digest d = file_sum.finish();
  out.file_checksum = common::get_u64_le(reinterpret_cast<const char*>(d.data()));
  out.anchors.reserve(anchors.size());
  for (const auto& [id, a] : anchors) out.anchors.push_back(a);
  return out;
}

}  // namespace

SegmentBuilder::SegmentBuilder(const SegmentBuilderOptions& options, std::filesystem::path final_path,
                               std::optional<std::string> stage)
    : options_(options), final_path_(std::move(final_path)), stage_(std::move(stage)) {}

SegmentBuilder::SegmentBuilder(const SegmentBuilderOptions& options, const DirectoryHandle& dir, std::string name,
                               std::optional<std::string> stage)
    : options_(options), final_path_(dir.path() / name), dir_(&dir), stage_(std::move(stage)) {}

void SegmentBuilder::add(SegmentEntry e) {
  const SegmentEntry& kept = owned_.emplace_back(std::move(e));
  views_.push_back({kept.key, kept.value, kept.seq, kept.replica, kept.kind});
}

void SegmentBuilder::abandon() {
  views_.clear();
  owned_.clear();
}

Result<PublishedSegment> SegmentBuilder::finish() {
  // Taken out first, so the builder is empty whatever the outcome; moving a
  // deque keeps its entries where the views point.
  const std::vector<SegmentEntryView> views = std::exchange(views_, {});
  const std::deque<SegmentEntry> owned = std::exchange(owned_, {});
  return publish_segment(options_, final_path_, dir_, stage_, views);
}

}  // namespace zelkor::storage
