#pragma once
// Open-addressing hash maps whose entries live in a MemoryArena: the term
// index of a segment writer and the column maps of the columnar writer.
//
//   bucket   u32 Addr of the entry (null: empty), u32 hash of its key
//   entry    u16 key length (LE), the key bytes, the value (sizeof(V) bytes,
//            unaligned, copied in and out byte for byte)
//
// Keys are cut to their first 65,535 bytes. Probing is linear from
// (hash + 1) & mask; the table doubles (at least to 8) before an operation
// that finds it half full, placing old buckets in old table order by their
// stored hashes, so keys are never read again. Nothing is ever removed.
// SharedArenaHashMap is handed its arena at every call; ArenaHashMap owns
// one. Single-threaded.
//
// A segment writer's term index starts with half a million buckets (4 MiB)
// and a segment of a few documents fills a few dozen: the table is taken
// zeroed (an empty bucket is all zero bytes), so that its untouched pages
// are never written, and while it is sparse the positions of its filled
// buckets are kept, so that it is walked in table order without reading
// the rest.

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quarlen/arena/memory_arena.h"

namespace zelkor::quarlen::arena {

inline constexpr size_t kMaxKeyLen = 65535;

// MurmurHash2 (32-bit) of the key cut to kMaxKeyLen bytes, seeded with
// 0xC13F64AF XOR the cut length.
uint32_t murmurhash2(std::span<const uint8_t> key);

inline std::span<const uint8_t> key_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class SharedArenaHashMap {
 public:
  struct Bucket {
    Addr entry() const { return Addr(~flipped_entry); }
    void set(Addr e, uint32_t h) {
      flipped_entry = ~e.value();
      hash = h;
    }
    uint32_t flipped_entry = 0;  // the entry's Addr, bits flipped: 0 is the null Addr
    uint32_t hash = 0;
  };

  // 4 buckets.
  SharedArenaHashMap() : SharedArenaHashMap(4) {}
  // The largest power of two not above n buckets; n = 0 stops the process.
  static SharedArenaHashMap with_capacity(size_t n);

  // Finds or inserts `key` and stores `updater(current value or nullopt)`,
  // which is also returned. The updater runs before a new entry is
  // allocated. Hash-test seam: `hash` replaces murmurhash2 of the key.
  template <class V, class F>
  V mutate_or_create(std::span<const uint8_t> key, MemoryArena& arena, F&& updater) {
    return mutate_or_create_hashed<V>(key, murmurhash2(key), arena, std::forward<F>(updater));
  }
  template <class V, class F>
  V mutate_or_create_hashed(std::span<const uint8_t> key, uint32_t hash, MemoryArena& arena, F&& updater);

  // Grows the table to max(2 * buckets, 8).
  void resize();

  // Hints for a caller that knows the keys it will look up next: they
  // read the table and the arena but change nothing. The bucket where a
  // lookup of `hash` starts, and the entry it probably finds there.
  void prefetch_bucket(uint32_t hash) const { __builtin_prefetch(&table_[first_probe(hash)]); }
  // `entry_bytes`: the entry's size, whose end may lie on the next line.
  void prefetch_entry(uint32_t hash, size_t entry_bytes, const MemoryArena& arena) const {
    const Bucket& b = table_[first_probe(hash)];
    if (b.hash != hash || b.entry().is_null()) return;
    const uint8_t* at = arena.bytes(b.entry());
    __builtin_prefetch(at);
    __builtin_prefetch(at + entry_bytes - 1);
  }
  // The value of the entry in that bucket when its key has `key_len` bytes
  // (without comparing them: possibly another key's), else nullopt.
  template <class V>
  std::optional<V> peek(uint32_t hash, size_t key_len, const MemoryArena& arena) const {
    const Bucket& b = table_[first_probe(hash)];
    if (b.hash != hash || b.entry().is_null() || arena.read<uint16_t>(b.entry()) != key_len) return std::nullopt;
    return arena.read<V>(b.entry().offset(static_cast<uint32_t>(2 + key_len)));
  }

  size_t len() const { return occupied_; }
  bool is_empty() const { return occupied_ == 0; }
  size_t num_buckets() const { return buckets_; }
  size_t mem_usage() const { return buckets_ * sizeof(Bucket); }

  // The occupied buckets in table order (not key order): (key, value addr).
  // The map and the arena must outlive the iterator.
  class Iter {
   public:
    std::optional<std::pair<std::span<const uint8_t>, Addr>> next();

   private:
    friend class SharedArenaHashMap;
    Iter(const SharedArenaHashMap* map, const MemoryArena* arena);
    const SharedArenaHashMap* map_;
    const MemoryArena* arena_;
    size_t pos_ = 0;
    // Whether only the filled positions are looked at, ascending, or every
    // bucket.
    bool sparse_;
    std::vector<uint32_t> filled_;
  };
  Iter iter(const MemoryArena& arena) const { return Iter(this, &arena); }

 private:
  struct Free {
    void operator()(Bucket* p) const { std::free(p); }
  };
  using Table = std::unique_ptr<Bucket[], Free>;
  // `buckets` zeroed buckets: all empty.
  static Table zeroed_table(size_t buckets);

  explicit SharedArenaHashMap(size_t buckets) : table_(zeroed_table(buckets)), buckets_(buckets), mask_(buckets - 1) {}
  size_t first_probe(uint32_t hash) const { return (size_t{hash} + 1) & mask_; }
  static std::span<const uint8_t> stored_key(const MemoryArena& arena, Addr entry) {
    const uint16_t len = arena.read<uint16_t>(entry);
    return arena.slice(entry.offset(2), len);
  }

  // Records a newly filled bucket while the table is sparse.
  void note_filled(size_t pos);

  // Below one filled bucket in kSparse, walking the filled positions in
  // order costs less than looking at every bucket.
  static constexpr size_t kSparse = 16;

  Table table_;
  size_t buckets_;
  size_t mask_;
  size_t occupied_ = 0;
  // While the table is sparse (tracking_), the filled buckets' positions in
  // the order they were filled; once it is not, nothing.
  bool tracking_ = true;
  std::vector<uint32_t> filled_;
};

template <class V, class F>
V SharedArenaHashMap::mutate_or_create_hashed(std::span<const uint8_t> key, uint32_t hash, MemoryArena& arena,
                                              F&& updater) {
  static_assert(std::is_trivially_copyable_v<V>);
  if (2 * occupied_ >= buckets_) resize();
  key = key.first(std::min(key.size(), kMaxKeyLen));
  for (size_t pos = first_probe(hash);; pos = (pos + 1) & mask_) {
    Bucket& b = table_[pos];
    if (b.entry().is_null()) {
      const V value = updater(std::optional<V>());
      const auto len = static_cast<uint16_t>(key.size());
      const Addr entry = arena.allocate(static_cast<uint32_t>(2 + key.size() + sizeof(V)));
      arena.write<uint16_t>(entry, len);
      arena.write_bytes(entry.offset(2), key);
      arena.write<V>(entry.offset(2 + len), value);
      b.set(entry, hash);
      note_filled(pos);
      ++occupied_;
      return value;
    }
    if (b.hash != hash) continue;
    const auto stored = stored_key(arena, b.entry());
    if (stored.size() != key.size() || (!key.empty() && std::memcmp(stored.data(), key.data(), key.size()) != 0)) {
      continue;
    }
    const Addr value_addr = b.entry().offset(static_cast<uint32_t>(2 + key.size()));
    const V value = updater(std::optional<V>(arena.read<V>(value_addr)));
    arena.write<V>(value_addr, value);
    return value;
  }
}

class ArenaHashMap {
 public:
  ArenaHashMap() = default;
  static ArenaHashMap with_capacity(size_t n) { return ArenaHashMap(SharedArenaHashMap::with_capacity(n)); }

  template <class V, class F>
  V mutate_or_create(std::span<const uint8_t> key, F&& updater) {
    return map_.mutate_or_create<V>(key, arena_, std::forward<F>(updater));
  }
  template <class V, class F>
  V mutate_or_create_hashed(std::span<const uint8_t> key, uint32_t hash, F&& updater) {
    return map_.mutate_or_create_hashed<V>(key, hash, arena_, std::forward<F>(updater));
  }
  void resize() { map_.resize(); }
  void prefetch_bucket(uint32_t hash) const { map_.prefetch_bucket(hash); }
  // The entry of a key of `key_len` bytes and a value of `value_bytes`.
  void prefetch_entry(uint32_t hash, size_t key_len, size_t value_bytes) const {
    map_.prefetch_entry(hash, 2 + key_len + value_bytes, arena_);
  }
  template <class V>
  std::optional<V> peek(uint32_t hash, size_t key_len) const {
    return map_.peek<V>(hash, key_len, arena_);
  }

  size_t len() const { return map_.len(); }
  bool is_empty() const { return map_.is_empty(); }
  size_t num_buckets() const { return map_.num_buckets(); }
  // The table and the arena's pages.
  size_t mem_usage() const { return map_.mem_usage() + arena_.mem_usage(); }
  SharedArenaHashMap::Iter iter() const { return map_.iter(arena_); }
  template <class V>
  V read(Addr value_addr) const {
    return arena_.read<V>(value_addr);
  }
  const MemoryArena& arena() const { return arena_; }

 private:
  explicit ArenaHashMap(SharedArenaHashMap map) : map_(std::move(map)) {}
  SharedArenaHashMap map_;
  MemoryArena arena_;
};

}  // namespace zelkor::quarlen::arena
