#pragma once
// An open segment file (layout in format.h). Opening verifies
// everything but the data block payloads; each data block is read on demand
// through the block cache and checked whenever it is loaded from the file:
// bytes with the fingerprint (storage/base/fingerprint.h) of the bytes this
// reader last verified for the block are those bytes, anything else has its
// checksum verified. Readers are shared between threads: every operation is
// const and thread-safe.
//
// Visibility: get, get_many and scans return, per key, its newest version
// (first in file order) that carries no replica id, put or delete alike;
// versions with a replica id are passed over. SegmentIter yields everything.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/base/format.h"
#include "storage/base/keys.h"
#include "storage/base/stats.h"
#include "storage/segment/block_cache.h"
#include "storage/segment/bloom.h"
#include "storage/segment/format.h"

namespace zelkor::storage {

class SegmentReader;

// A data block a walk read ahead of itself and has not entered yet: its
// bytes and whether they matched their checksum, which the walk reports
// only when it enters the block, as a load at that point would.
struct AheadBlock {
  BlockBuffer bytes;
  bool intact = false;
};

// Entries a scan decoded, added to the reader's counter a block at a time
// rather than one by one: an atomic add per entry costs about what
// decoding the entry does. What is left is added when the scan ends.
class DecodedCount {
 public:
  explicit DecodedCount(Stats* stats) : stats_(stats) {}
  DecodedCount(DecodedCount&& o) noexcept : stats_(o.stats_), n_(std::exchange(o.n_, 0)) {}
  DecodedCount& operator=(DecodedCount&& o) noexcept {
    if (this != &o) {
      flush();
      stats_ = o.stats_;
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~DecodedCount() { flush(); }
  void one() { ++n_; }
  void flush() {
    if (stats_ && n_ > 0) add(stats_->entries_decoded, n_);
    n_ = 0;
  }

 private:
  Stats* stats_;  // the reader's, which the scan holds
  uint64_t n_ = 0;
};

// Prefix-scan stream of one segment: every key with start <= key < upper
// once, ascending, as its visible version (replica 0). Holds its reader.
class SegmentScan {
 public:
  // The next visible version, nullopt at the end, or the error that stopped
  // the scan.
  Result<std::optional<SegmentEntry>> next();

  // Moves to the next visible version without copying it: true when there
  // is one, then read through key(), value(), seq() and kind(), which stay
  // valid until the next call. Mixes freely with next().
  Result<bool> next_view();
  BytesView key() const { return key_; }
  BytesView value() const { return value_; }
  uint64_t seq() const { return seq_; }
  uint8_t kind() const { return kind_; }
  // The block that value() lies in (null between blocks).
  const BlockBuffer& block() const { return block_; }

  // Moves on to the first visible version whose key is not below `key`, as
  // a new scan from `key` would: within the block in hand when it reaches
  // that far (block_reaches), else by entering the block that may hold it.
  // `key` must lie above the key last moved to.
  Result<bool> seek_forward(BytesView key);
  // Whether the block in hand ends at or after `key`.
  bool block_reaches(BytesView key) const { return block_ != nullptr && compare_keys(block_last_, key) >= 0; }
  // seek_forward(key) for a scan that stands on a version below `key` in
  // a block that reaches it, telling where the scan then stands: at its
  // end, on a larger key, or on `key`. Point reads in key order
  // (SegmentSeeker) move this way; the entries of the block in hand are
  // compared with `key` directly.
  enum class Landed : uint8_t { End, Beyond, Here };
  Result<Landed> seek_within(BytesView key);

  // Off: every block is read alone as it is entered (the literal walk that
  // tests compare the reading ahead with). On by default.
  void set_read_ahead(bool on) { read_ahead_ = on; }

 private:
  friend class SegmentReader;
  SegmentScan(std::shared_ptr<const SegmentReader> reader, Bytes start, std::optional<Bytes> upper,
              uint32_t first_block);
  Status enter_block();
  // Moves on, within the block in hand, to its last restart point whose key
  // is not above `key` when that lies ahead of the scan.
  Status skip_to_restart(BytesView key);
  // Past the last entry in bounds: no block held, the count handed on.
  void finish() {
    finished_ = true;
    block_ = nullptr;
    decoded_.flush();
  }
  // Block b, which the walk enters now: the cache's copy, else the one read
  // ahead, else read from the file. Once the walk has entered consecutive
  // blocks, the next ones that are not cached are read with it in one read
  // (as many as it has walked, up to kAheadMost), so that a long walk makes
  // fewer reads and checksums several blocks side by side.
  Result<BlockBuffer> block_bytes(uint32_t b);
  static constexpr uint32_t kAheadMost = 16;

  std::shared_ptr<const SegmentReader> reader_;
  Bytes start_;
  std::optional<Bytes> upper_;
  uint32_t next_block_;
  BlockBuffer block_;  // null between blocks
  BytesView block_last_;  // the last key of block_, inside the reader's index
  BytesView payload_;
  size_t pos_ = 0;
  bool has_replica_ = false;
  Bytes key_;
  BytesView value_;  // inside block_
  uint64_t seq_ = 0;
  uint8_t kind_ = kEntryPut;
  Bytes emitted_;  // the key last moved to, when has_emitted_
  bool has_emitted_ = false;
  bool finished_ = false;
  std::deque<AheadBlock> ahead_;  // blocks ahead_first_, ahead_first_ + 1, ...
  uint32_t ahead_first_ = 0;
  uint32_t run_ = 0;  // consecutive blocks entered, the last one included
  uint32_t last_entered_ = 0;
  bool ahead_failed_ = false;  // a read ahead came back short: read one at a time
  bool read_ahead_ = true;
  DecodedCount decoded_;  // after reader_, so it is added before the reader can go
};

// Every entry of the file in file order: every version, kind and replica id
// (compaction's input). Holds its reader.
class SegmentIter {
 public:
  // The next entry, nullopt at the end, or an error (the same block is tried
  // again by the next call).
  Result<std::optional<SegmentEntry>> next();
  // Moves to the first entry whose key is not below `key`: the next call
  // to next() returns it. After an error next() starts at that key's block.
  Status seek(BytesView key);

 private:
  friend class SegmentReader;
  explicit SegmentIter(std::shared_ptr<const SegmentReader> reader) : reader_(std::move(reader)) {}

  std::shared_ptr<const SegmentReader> reader_;
  std::vector<SegmentEntry> entries_;
  size_t pos_ = 0;
  uint32_t next_block_ = 0;
};

class SegmentReader : public std::enable_shared_from_this<SegmentReader> {
 public:
  // Opens and verifies `path`. With a cache, the reader takes a fresh cache
  // id from it; with `stats` it adds to the segment reader counters
  // (locate, cache, block read, decode, entries decoded, restart-index
  // builds). Errors other than opening's own carry no file name: the
  // caller knows which file it opened.
  static Result<std::shared_ptr<SegmentReader>> open(const std::filesystem::path& path,
                                                     std::shared_ptr<BlockCache> cache = nullptr,
                                                     std::shared_ptr<Stats> stats = nullptr);
  // The same for the file `name` in the directory held open, wherever that
  // stands now; path() and messages name it under the path the directory
  // was opened by.
  static Result<std::shared_ptr<SegmentReader>> open(const DirectoryHandle& dir, std::string_view name,
                                                     std::shared_ptr<BlockCache> cache = nullptr,
                                                     std::shared_ptr<Stats> stats = nullptr);
  ~SegmentReader();
  SegmentReader(const SegmentReader&) = delete;
  SegmentReader& operator=(const SegmentReader&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const Bytes& min_key() const { return min_key_; }
  const Bytes& max_key() const { return max_key_; }
  uint64_t file_size() const { return file_size_; }
  uint64_t entry_count() const { return entry_count_; }
  uint64_t seq_lo() const { return seq_lo_; }
  uint64_t seq_hi() const { return seq_hi_; }
  uint64_t cache_id() const { return cache_id_; }
  uint32_t data_block_count() const { return block_count_; }
  // Entries of data block `block` (< data_block_count()) as the block index
  // records them; reads nothing.
  uint32_t block_entry_count(uint32_t block) const { return blocks_[block].entry_count; }
  uint32_t bloom_bits() const { return bloom_bits_; }

  // The visible version of `key`, or nullopt. Its times are added to the
  // counters with `timing_weight` (0: the clock is not read; see
  // ReadTimer).
  Result<std::optional<SegmentEntry>> get(BytesView key, uint64_t timing_weight = 1) const;
  // One answer per requested key, in request order; a repeated key is looked
  // up once per occurrence. The first error ends the call.
  Result<std::vector<std::optional<SegmentEntry>>> get_many(std::span<const BytesView> keys) const;
  Result<std::vector<std::optional<SegmentEntry>>> get_many(std::span<const Bytes> keys) const;

  // False when the key is certainly absent; h1 and h2 are the halves of the
  // key's SHA-256 digest (bloom_hashes).
  bool bloom_may_contain_hashes(uint64_t h1, uint64_t h2) const;
  bool bloom_may_contain(const BloomHashes& h) const { return bloom_may_contain_hashes(h.h1, h.h2); }

  // The data block that may hold `key`: the first whose last key is not
  // below it, if that block's first key is not above it.
  std::optional<uint32_t> locate(BytesView key) const;

  // The first data block whose last key is not below `key`
  // (data_block_count() when there is none).
  uint32_t first_block_not_below(BytesView key) const;

  // Keys in [start, upper); no upper bound when `upper` is nullopt.
  SegmentScan scan_iter(BytesView start, std::optional<BytesView> upper) const;

  // A visible version read in place: `value` lies in `block`, which keeps
  // it alive.
  struct InPlace {
    Bytes key;
    uint64_t seq = 0;
    uint8_t kind = kEntryPut;
    BlockBuffer block;
    BytesView value;
  };
  // The visible version of the greatest key k with lower <= k < upper that
  // has one (put or delete), or nullopt: what a scan of [lower, upper)
  // would yield last. Reads the block that holds that key (and the one
  // before, where the key's versions begin there), whatever the range holds
  // below it; a key with only replica versions sends it one block further
  // down.
  Result<std::optional<InPlace>> last_visible_below(BytesView lower, BytesView upper) const;
  SegmentIter iter() const;

  // The whole block (header and payload), from the cache or the file.
  Result<BlockBuffer> block_raw(uint32_t block) const;
  // Every entry of the block in file order.
  Result<std::vector<SegmentEntry>> block_entries(uint32_t block) const;

 private:
  friend class SegmentScan;
  friend class SegmentIter;

  struct RestartIndex {
    size_t region_start = 0;  // where the entries begin, past the tables
    std::vector<uint32_t> offsets;
    Bytes keys;
    std::vector<uint32_t> key_bounds;  // offsets.size() + 1 positions into keys
    BytesView key(size_t i) const { return BytesView(keys).substr(key_bounds[i], key_bounds[i + 1] - key_bounds[i]); }
  };
  struct DataBlock {
    uint32_t first_key_pos = 0, first_key_len = 0;  // inside index_
    uint32_t last_key_pos = 0, last_key_len = 0;
    uint64_t offset = 0;       // of the 28-byte header
    uint64_t payload_len = 0;  // P
    uint32_t entry_count = 0;
    bool has_restarts = false;
    bool has_replica = false;
    bool has_dense = false;
    // Built by the first point lookup into the block; the first finished
    // build wins, the others are discarded. Owned; freed with the reader.
    mutable std::atomic<const RestartIndex*> restart_index{nullptr};
    // The fingerprint of bytes of this block whose checksum matched (0:
    // none yet). Any such bytes will do when loads race.
    mutable std::atomic<uint64_t> verified_fingerprint{0};
  };

  SegmentReader() = default;
  // Takes over `file`, opened as `path`, and verifies it.
  static Result<std::shared_ptr<SegmentReader>> open_file(const std::filesystem::path& path,
                                                          IoResult<std::unique_ptr<File>> file,
                                                          std::shared_ptr<BlockCache> cache,
                                                          std::shared_ptr<Stats> stats);
  Status open_inner();

  BytesView first_key(uint32_t b) const { return BytesView(index_).substr(blocks_[b].first_key_pos, blocks_[b].first_key_len); }
  BytesView last_key(uint32_t b) const { return BytesView(index_).substr(blocks_[b].last_key_pos, blocks_[b].last_key_len); }

  Result<Bytes> read_at(uint64_t offset, uint64_t length) const;
  // As read_at, into `out` (its room reused where it suffices).
  Result<void> read_into(Bytes& out, uint64_t offset, uint64_t length) const;
  // Whether `bytes`, just read as block b, are intact: the bytes verified
  // before (same fingerprint), else their checksum matches, and then their
  // fingerprint is kept.
  bool intact(const DataBlock& block, BytesView bytes) const;
  // `timing_weight` as for get.
  Result<BlockBuffer> load_block(uint32_t b, uint64_t timing_weight = 1) const;
  // load_block's two halves: the cache's copy (null on a miss; the lookup
  // is counted), and the block read from the file, verified, counted and
  // cached.
  BlockBuffer cached_block(uint32_t b, uint64_t timing_weight) const;
  Result<BlockBuffer> read_block(uint32_t b, uint64_t timing_weight) const;
  // Blocks [b, b + n) read with one read, their checksums taken side by
  // side. A block not read whole (a failed or short read) ends the answer,
  // which may then be empty; nothing is counted or cached yet.
  std::vector<AheadBlock> read_ahead(uint32_t b, uint32_t n) const;
  // Block b read ahead and entered now: a checksum mismatch is reported
  // as read_block reports it; else the block is counted and cached as
  // read_block would.
  Result<BlockBuffer> admit(uint32_t b, AheadBlock&& ahead) const;
  // How many blocks from b on (b included) a walk below `upper` reads
  // together: up to `most`, stopping at the last block, at a cached block
  // and at a block starting at or above `upper`.
  uint32_t ahead_window(uint32_t b, uint32_t most, const std::optional<Bytes>& upper) const;
  Result<std::vector<SegmentEntry>> decode_block(uint32_t b, uint64_t timing_weight = 1) const;
  Result<const RestartIndex*> restart_index(const DataBlock& block, BytesView payload) const;
  Result<std::optional<SegmentEntry>> block_get_v2(BytesView key, BytesView payload, const DataBlock& block) const;
  // The visible version of `key` in block b, continuing into the following
  // blocks while they hold further versions of it.
  Result<std::optional<SegmentEntry>> lookup_from(uint32_t b, BytesView key, BlockBuffer first,
                                                  uint64_t timing_weight) const;
  void count(Counter Stats::*counter, uint64_t n) const {
    if (stats_) add(stats_.get()->*counter, n);
  }
  // A stopwatch that reads the clock only when the reader keeps counters
  // and the weight is not 0.
  ReadTimer timer(uint64_t weight) const { return ReadTimer(stats_ ? weight : 0); }
  void count_time(Counter Stats::*counter, const ReadTimer& t) const {
    if (stats_) t.add_to(stats_.get()->*counter);
  }

  std::filesystem::path path_;
  std::unique_ptr<File> file_;  // read with positioned reads only, so shared by threads
  Bytes min_key_;
  Bytes max_key_;
  std::unique_ptr<DataBlock[]> blocks_;
  uint32_t block_count_ = 0;
  Bytes index_;
  Bytes bloom_;  // whole bloom payload: u32 m, then the bits
  uint32_t bloom_bits_ = 0;
  uint64_t file_size_ = 0;
  uint64_t entry_count_ = 0;
  uint64_t seq_lo_ = 0;
  uint64_t seq_hi_ = 0;
  std::shared_ptr<BlockCache> cache_;
  uint64_t cache_id_ = 0;
  std::shared_ptr<Stats> stats_;
};

}  // namespace zelkor::storage
