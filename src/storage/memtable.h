#pragma once
// The memtable: every version written since the last flush, in key order.
//
// It has no lock of its own. It lives in the engine's State and is changed
// only under the State write lock and read under its read lock; iterators
// borrow it and must be consumed before the lock is released.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <utility>
#include <vector>

#include "storage/base/format.h"
#include "storage/base/keys.h"
#include "storage/directory/identity.h"

namespace zelkor::storage {

// The value of one version.
struct MemEntry {
  enum class Kind : uint8_t {
    Plain,          // Put (value) or Delete (no value: a tombstone)
    WithId,         // PutWithId: value and replica id
    RemovedWithId,  // DeleteWithId: replica id, no value
  };

  Kind kind = Kind::Plain;
  std::optional<Bytes> value;  // present for a Plain put and for WithId
  ReplicaId replica{};         // WithId and RemovedWithId only

  static MemEntry plain(std::optional<Bytes> v) { return {Kind::Plain, std::move(v), {}}; }
  static MemEntry with_id(Bytes v, ReplicaId r) { return {Kind::WithId, std::move(v), r}; }
  static MemEntry removed_with_id(ReplicaId r) { return {Kind::RemovedWithId, std::nullopt, r}; }

  bool is_plain() const { return kind == Kind::Plain; }
  // Value length: of the value where there is one, else 0.
  uint64_t value_len() const { return value ? value->size() : 0; }

  bool operator==(const MemEntry&) const = default;
};

// The versions of one key: (sequence number, entry), strictly ascending by
// sequence number, newest last. Never empty. A memtable's chains live in
// its arena.
using VersionChain = std::pmr::vector<std::pair<uint64_t, MemEntry>>;

class Memtable;

// A memtable key with its first 16 bytes kept beside it as two big-endian
// words (zero-padded). Most comparisons of a search are decided by the
// words, which lie in the map node itself, so a search does not fetch
// every visited key's bytes from elsewhere in memory. The bytes themselves
// are borrowed from the memtable's arena.
class MemKey {
 public:
  explicit MemKey(BytesView key) : words_(words_of(key)), key_(key) {}

  BytesView bytes() const { return key_; }
  operator BytesView() const { return key_; }  // NOLINT: a key reads as its bytes
  size_t size() const { return key_.size(); }

  friend bool operator==(const MemKey& a, BytesView b) { return BytesView(a.key_) == b; }

 private:
  friend struct MemKeyLess;
  friend class KeyProbe;
  struct Words {
    uint64_t hi = 0, lo = 0;
    auto operator<=>(const Words&) const = default;
  };
  static Words words_of(BytesView key) {
    uint8_t buf[16] = {};
    // An empty view may carry no pointer at all, which memcpy must not see.
    if (!key.empty()) std::memcpy(buf, key.data(), std::min<size_t>(key.size(), 16));
    return {common::get_u64_be(reinterpret_cast<const char*>(buf)),
            common::get_u64_be(reinterpret_cast<const char*>(buf + 8))};
  }

  Words words_;
  BytesView key_;
};

// A key being looked up, with its words computed once for the whole search.
class KeyProbe {
 public:
  explicit KeyProbe(BytesView key) : words_(MemKey::words_of(key)), key_(key) {}

 private:
  friend struct MemKeyLess;
  MemKey::Words words_;
  BytesView key_;
};

// Byte-wise key order (unsigned bytes, a proper prefix first), decided by
// the words when they differ: the first differing byte then lies within
// the first 16, where padding zeros order a shorter key first as well.
struct MemKeyLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    if (a.words_ != b.words_) return a.words_ < b.words_;
    return compare_keys(a.key_, b.key_) < 0;
  }
};

// Lazy walk over the keys under a prefix, ascending, each with its newest
// Plain version: (key, value) or (key, nullopt) for a tombstone. Keys that
// hold no Plain version are skipped. Borrows the memtable.
class PrefixHeads {
 public:
  std::optional<std::pair<Bytes, std::optional<Bytes>>> next();
  // The sequence number of the version the last next() returned.
  uint64_t seq() const { return seq_; }

 private:
  friend class Memtable;
  using Iter = std::pmr::map<MemKey, VersionChain, MemKeyLess>::const_iterator;
  PrefixHeads(Iter it, Iter end, Bytes prefix) : it_(it), end_(end), prefix_(std::move(prefix)) {}
  Iter it_;
  Iter end_;
  Bytes prefix_;
  uint64_t seq_ = 0;
};

// newest_plain for keys asked in ascending order (the heads or versions of
// one type's objects): each lookup walks on from where the last one ended,
// a few steps at most, instead of searching the tree from its root. A key
// below the last one, or one further on, is searched afresh, so any order
// answers as newest_plain does. Borrows the memtable, like the iterators:
// it must not outlive the lock under which it was made.
class MemtableCursor {
 public:
  explicit MemtableCursor(const Memtable& m);
  const MemEntry* newest_plain(BytesView key);

 private:
  using Iter = std::pmr::map<MemKey, VersionChain, MemKeyLess>::const_iterator;
  const std::pmr::map<MemKey, VersionChain, MemKeyLess>* map_;
  Iter at_;  // the first key not below the last key asked for
  Bytes last_;
  bool started_ = false;
};

// Keys, map nodes and version chains are carved from one arena, so filling
// a memtable makes few allocations and dropping it frees them in bulk
// rather than node by node. A memtable moves but does not copy.
class Memtable {
 public:
  using Map = std::pmr::map<MemKey, VersionChain, MemKeyLess>;

  Memtable() = default;
  Memtable(Memtable&&) noexcept = default;
  Memtable& operator=(Memtable&&) noexcept = default;

  // Per stored version a key costs its key length, value length and 24
  // bytes; replacing the version at the same sequence number costs only the
  // difference in value length (never below 0).
  static constexpr uint64_t kVersionOverhead = 24;

  // Adds the version (seq, entry) of `key`, or replaces the entry already
  // stored at that sequence number.
  void insert(Bytes key, uint64_t seq, MemEntry entry);

  // The newest Plain version of `key`, or nullptr when the key is absent or
  // holds only WithId / RemovedWithId versions.
  const MemEntry* newest_plain(BytesView key) const;
  // The key's whole chain, or nullptr.
  const VersionChain* find(BytesView key) const;
  // Whether any key k with lo <= k <= hi is stored, whatever its versions.
  bool holds_key_between(BytesView lo, BytesView hi) const;
  // The greatest key k with lower <= k < upper that holds a Plain version,
  // with its newest Plain version, or nullopt. The key's bytes and the
  // entry are borrowed, like an iterator's.
  std::optional<std::pair<BytesView, const MemEntry*>> last_plain_below(BytesView lower, BytesView upper) const;

  PrefixHeads prefix_heads(BytesView prefix) const;
  // The same walk begun at the first key not below `start`.
  PrefixHeads prefix_heads(BytesView prefix, BytesView start) const;

  // Size estimate compared with the flush threshold.
  uint64_t bytes() const { return bytes_; }
  bool empty() const { return map().empty(); }
  size_t key_count() const { return map().size(); }
  const Map& entries() const { return map(); }

 private:
  // The map is declared after the arena it allocates from, so it is
  // destroyed first.
  struct Store {
    std::pmr::monotonic_buffer_resource arena;
    Map map{&arena};
  };
  // A moved-from memtable has no store and reads as empty.
  const Map& map() const;
  Store& store();

  std::unique_ptr<Store> store_ = std::make_unique<Store>();
  uint64_t bytes_ = 0;
};

}  // namespace zelkor::storage
