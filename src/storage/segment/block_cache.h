#pragma once
// The block cache: recently used segment data blocks, shared by every segment
// reader of one database, bounded by the total byte size of the blocks it
// holds and evicting the least recently used block first.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace zelkor::storage {

// A whole data block (28-byte header and payload), shared and immutable: a
// handle handed out by the cache stays valid after its entry is evicted.
using BlockBuffer = std::shared_ptr<const std::string>;

class BlockCache {
 public:
  explicit BlockCache(uint64_t capacity);
  static std::shared_ptr<BlockCache> create(uint64_t capacity) {
    return std::make_shared<BlockCache>(capacity);
  }
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // The cached block, or null. A hit makes the block the most recently used.
  BlockBuffer get(uint64_t cache_id, uint32_t block);

  // Whether the block is cached, without counting a hit or a miss or
  // making it more recently used: for a reader deciding what to read ahead.
  bool contains(uint64_t cache_id, uint32_t block) const;

  // Caches the block, evicting the least recently used blocks until it fits.
  // A block larger than the capacity is not cached and evicts nothing.
  void insert(uint64_t cache_id, uint32_t block, BlockBuffer buffer);
  // As insert, for a block read into a string of the caller's: once evicted
  // while no handle holds it, its string is kept as a spare (take_spare)
  // rather than freed, so that a store read at random, missing the cache on
  // most reads, does not allocate and free a block's bytes for each.
  void insert_owned(uint64_t cache_id, uint32_t block, std::shared_ptr<std::string> buffer);
  // A string whose room an evicted block left (empty when none is kept),
  // to read the next block into.
  std::string take_spare();

  // A fresh number for one reader's keys, so that two readers (even of one
  // file) never share entries. The first reader gets 0.
  uint64_t next_reader_id() { return next_reader_.fetch_add(1, std::memory_order_relaxed); }

  uint64_t capacity() const { return capacity_; }
  // Bytes held now; taken under the lock.
  uint64_t used() const;
  // Blocks held now; taken under the lock.
  size_t size() const;
  uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }
  uint64_t evictions() const { return evictions_.load(std::memory_order_relaxed); }

 private:
  struct Key {
    uint64_t cache_id;
    uint32_t block;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      uint64_t h = k.cache_id * 0x9E3779B97F4A7C15ULL ^ (uint64_t{k.block} + 0x632BE59BD9B4E019ULL);
      h ^= h >> 29;
      return static_cast<size_t>(h * 0xBF58476D1CE4E5B9ULL);
    }
  };
  struct Entry {
    BlockBuffer block;
    uint64_t tick;
    bool owned = false;  // made by insert_owned: the string itself is not const
  };
  // The most spare strings kept.
  static constexpr size_t kSpares = 4;
  // One record of the eviction order; stale once its entry is hit again or
  // replaced, and cleaned lazily by insert.
  struct HeapRecord {
    Key key;
    uint64_t tick;
  };

  void rebuild_heap();
  void put(uint64_t cache_id, uint32_t block, BlockBuffer buffer, bool owned);

  const uint64_t capacity_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::unordered_map<Key, Entry, KeyHash> map_;
  std::vector<HeapRecord> heap_;  // min-heap on tick
  uint64_t tick_ = 0;
  uint64_t used_ = 0;
  std::vector<std::string> spares_;

  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
  std::atomic<uint64_t> evictions_{0};
  std::atomic<uint64_t> next_reader_{0};
};

}  // namespace zelkor::storage
