#pragma once
// StoreReader: the documents of one segment's doc store. A document is found
// through the skip index, its block decompressed (through a small LRU cache
// of decompressed blocks) and its record cut out without copying. Shared by
// reference between threads: everything is immutable after `open` except the
// cache, whose mutex is held only for a lookup or an insertion, never while
// decompressing, and its two atomic counters. Copies share the cache.
//
//   body   data section (blocks) | skip index | 28-byte DocStoreFooter

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "quarlen/common/bitset.h"
#include "quarlen/common/error.h"
#include "quarlen/common/file_slice.h"
#include "quarlen/common/io_error.h"
#include "quarlen/common/shared_bytes.h"
#include "quarlen/store/checkpoint.h"
#include "quarlen/store/compressor.h"
#include "quarlen/store/skip_index.h"

namespace zelkor::quarlen::store {

// An LRU map from a block's byte_start to its decompressed bytes.
class BlockCache {
 public:
  explicit BlockCache(size_t capacity) : capacity_(capacity) {}
  std::optional<SharedBytes> get(uint64_t byte_start);
  // Replaces an entry of the same key; evicts the least recently used one
  // when full.
  void put(uint64_t byte_start, SharedBytes block);

 private:
  using Entry = std::pair<uint64_t, SharedBytes>;
  size_t capacity_;
  std::mutex mu_;
  std::list<Entry> lru_;  // GUARDED_BY(mu_), most recent first
  std::unordered_map<uint64_t, std::list<Entry>::iterator> index_;  // GUARDED_BY(mu_)
};

struct CacheCounters {
  uint64_t hits = 0;
  uint64_t misses = 0;
};

struct StoreSpaceUsage {
  uint64_t data_bytes = 0;
  uint64_t skip_index_bytes = 0;
};

class StoreReader {
 public:
  static constexpr size_t kSearcherCacheBlocks = 100;
  static constexpr size_t kMergeCacheBlocks = 1;

  // Opens a store body (the file with its file footer stripped), keeping up
  // to `cache_num_blocks` decompressed blocks (0: no cache). Errors:
  //   body under 28 bytes     UnexpectedEof "File corrupted. The file is
  //                           smaller than Footer::SIZE_IN_BYTES (len={})."
  //   version not 1 or 2      InvalidData "Invalid doc store version {}"
  //   compressor id 2..255    InvalidData "unknown compressor id {}"
  //   skip index offset past the body, or a damaged skip-index header:
  //                           InvalidData
  static IoResult<StoreReader> open(const FileSlice& body, size_t cache_num_blocks);

  // The record of `doc`, a view into its cached block. Errors:
  // InvalidArgument "Failed to lookup Doc #{}." when no checkpoint holds it,
  // IoError for a block that cannot be read, and those of block_read_index.
  Result<SharedBytes> get_document_bytes(uint32_t doc) const;
  // The decompressed block of a layer-0 checkpoint; a span outside the data
  // section and every decompression failure are I/O errors.
  IoResult<SharedBytes> read_block(const Checkpoint& cp) const;

  // Every alive document's record in document order (all when `alive` is
  // null); blocks are read as the iteration reaches them, each once. The
  // reader and the bitset must outlive the iterator.
  class RawDocIter {
   public:
    std::optional<Result<SharedBytes>> next();

   private:
    friend class StoreReader;
    RawDocIter(const StoreReader* reader, const ReadOnlyBitSet* alive);
    void read_current_block();

    const StoreReader* reader_;
    const ReadOnlyBitSet* alive_;
    LayerCursor checkpoints_;
    uint32_t last_doc_ = 0;
    uint32_t doc_ = 0;
    uint32_t pos_in_block_ = 0;
    std::optional<Checkpoint> current_;
    std::optional<IoResult<SharedBytes>> block_;
  };
  RawDocIter iter_raw(const ReadOnlyBitSet* alive) const { return RawDocIter(this, alive); }

  // Layer 0: one checkpoint per stored block, in order.
  LayerCursor block_checkpoints() const { return skip_index_->checkpoints(); }
  Compressor decompressor() const { return decompressor_; }
  // The whole data section, for stacking into a new store.
  const FileSlice& data() const { return data_; }
  uint32_t doc_store_version() const { return doc_store_version_; }
  StoreSpaceUsage space_usage() const { return space_usage_; }
  CacheCounters cache_counters() const {
    return {counters_->hits.load(std::memory_order_relaxed), counters_->misses.load(std::memory_order_relaxed)};
  }

 private:
  struct Counters {
    std::atomic<uint64_t> hits{0};
    std::atomic<uint64_t> misses{0};
  };
  StoreReader() = default;

  Compressor decompressor_ = Compressor::None;
  FileSlice data_;
  std::shared_ptr<BlockCache> cache_;  // null without a cache
  std::shared_ptr<Counters> counters_;
  std::shared_ptr<const SkipIndex> skip_index_;
  StoreSpaceUsage space_usage_;
  uint32_t doc_store_version_ = 0;
};

}  // namespace zelkor::quarlen::store
