/*
 * Stores versions of keys in an ordered map whose nodes, key bytes and version chains come from
 * one arena, and answers point, range and prefix lookups over them. Writes enter through insert,
 * which keeps each chain ascending by sequence number and maintains the running size estimate.
 * Lookups build a KeyProbe once, land on a map position by lower bound, then scan the chain from
 * its newest end for a Plain version. The cursor and the prefix walk hold iterators into that same
 * map, so they depend on the memtable staying in place while they are used.
 */
#include "storage/memtable.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>

namespace zelkor::storage {

namespace {
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<uint64_t>::max();
  return r;
}

const std::pair<uint64_t, MemEntry>* newest_plain_version_in(const VersionChain& chain) {
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (it->second.is_plain()) return &*it;
  }
  return nullptr;
}

const MemEntry* newest_plain_in(const VersionChain& chain) {
  const auto* v = newest_plain_version_in(chain);
  return v ? &v->second : nullptr;
}
}  // namespace

const Memtable::Map& Memtable::map() const {
  static const auto* kEmpty = new Map();  // never destroyed, like the file system: read until exit
  return store_ ? store_->map : *kEmpty;
}

Memtable::Store& Memtable::store() {
  // Only a moved-from memtable lacks a store; its next insert gives it a fresh arena and map.
  if (!store_) store_ = std::make_unique<Store>();
  return *store_;
}

void Memtable::insert(Bytes key, uint64_t seq, MemEntry entry) {
  const uint64_t v = entry.value_len();
  const uint64_t k = key.size();
  Store& st = store();
  Map& map = st.map;
  const KeyProbe probe(key);
  // One search serves both cases: the lower bound is the key's node or the
  // hint for inserting it. Keys written in ascending order (the common
  // bulk-load shape) skip the search altogether.
  const MemKeyLess less;
  auto it = !map.empty() && less(std::prev(map.end())->first, probe) ? map.end() : map.lower_bound(probe);
  if (it == map.end() || less(probe, it->first)) {
    // The key's bytes move into the arena; the map hands the arena to the
    // chain as well.
    char* kept = static_cast<char*>(st.arena.allocate(std::max<size_t>(k, 1), 1));
    std::memcpy(kept, key.data(), k);
    it = map.emplace_hint(it, std::piecewise_construct, std::forward_as_tuple(BytesView(kept, k)),
                          std::forward_as_tuple());
    it->second.emplace_back(seq, std::move(entry));
    bytes_ = saturating_add(bytes_, k + v + kVersionOverhead);
    return;
  }
  VersionChain& chain = it->second;
  // Versions may arrive out of order: inserting 5 into a chain holding 3 and 7 lands before 7,
  // which keeps the last element the newest.
  auto pos = std::lower_bound(chain.begin(), chain.end(), seq,
                              [](const auto& version, uint64_t s) { return version.first < s; });
  if (pos != chain.end() && pos->first == seq) {
    uint64_t old = pos->second.value_len();
    uint64_t grown = saturating_add(bytes_, v);
    // Key length and overhead were charged when this version was first stored. Adding before
    // subtracting avoids wrapping: 100 bytes, with a 10-byte value replaced by 4, gives 104 - 10 =
    // 94.
    bytes_ = grown > old ? grown - old : 0;
    pos->second = std::move(entry);
    return;
  }
  chain.emplace(pos, seq, std::move(entry));
  bytes_ = saturating_add(bytes_, k + v + kVersionOverhead);
}

const VersionChain* Memtable::find(BytesView key) const {
  const Map& m = map();
  auto it = m.find(KeyProbe(key));
  return it == m.end() ? nullptr : &it->second;
}

bool Memtable::holds_key_between(BytesView lo, BytesView hi) const {
  const Map& m = map();
  auto it = m.lower_bound(KeyProbe(lo));
  return it != m.end() && compare_keys(it->first, hi) <= 0;
}

std::optional<std::pair<BytesView, const MemEntry*>> Memtable::last_plain_below(BytesView lower,
                                                                                 BytesView upper) const {
  const Map& m = map();
  // Keys holding only replica versions are stepped over.
  for (auto it = m.lower_bound(KeyProbe(upper)); it != m.begin();) {
    // Stepping back before reading excludes `upper` itself, since the search began at the first
    // key not below it.
    --it;
    if (compare_keys(it->first, lower) < 0) break;
    if (const MemEntry* e = newest_plain_in(it->second)) return std::pair{it->first.bytes(), e};
  }
  return std::nullopt;
}

const MemEntry* Memtable::newest_plain(BytesView key) const {
  const VersionChain* chain = find(key);
  return chain ? newest_plain_in(*chain) : nullptr;
}

MemtableCursor::MemtableCursor(const Memtable& m) : map_(&m.entries()), at_(map_->end()) {}

const MemEntry* MemtableCursor::newest_plain(BytesView key) {
  // A walk longer than this costs more than a search from the root.
  constexpr int kMaxSteps = 8;
  const KeyProbe probe(key);
  const MemKeyLess less;
  bool found = false;
  // The walk only moves forward, so a smaller key needs a new search; repeating the last key
  // matches at the first step.
  if (started_ && compare_keys(key, last_) >= 0) {
    for (int step = 0; step < kMaxSteps; ++step) {
      if (at_ == map_->end() || !less(at_->first, probe)) {
        found = true;
        break;
      }
      ++at_;
    }
  }
  if (!found) at_ = map_->lower_bound(probe);
  started_ = true;
  assign_key(last_, key);
  // By either route at_ is now the first key not below `key`, so the key is absent exactly when it
  // sorts before at_.
  if (at_ == map_->end() || less(probe, at_->first)) return nullptr;
  return newest_plain_in(at_->second);
}

PrefixHeads Memtable::prefix_heads(BytesView prefix) const { return prefix_heads(prefix, prefix); }

PrefixHeads Memtable::prefix_heads(BytesView prefix, BytesView start) const {
  const Map& m = map();
  // A `start` below the prefix has no effect, and one past all keys under the prefix yields an
  // empty walk.
  return PrefixHeads(m.lower_bound(KeyProbe(std::max(prefix, start))), m.end(), Bytes(prefix));
}

std::optional<std::pair<Bytes, std::optional<Bytes>>> PrefixHeads::next() {
  while (it_ != end_) {
    const auto& [key, chain] = *it_;
    if (!BytesView(key).starts_with(prefix_)) {
      // Keys sharing a prefix are adjacent, so the first mismatch ends the walk, and later calls
      // return nullopt at once.
      it_ = end_;
      break;
    }
    // Advancing first lets the next call resume after this key; `key` and `chain` refer to the map
    // node, not the iterator, and stay valid.
    ++it_;
    if (const auto* v = newest_plain_version_in(chain)) {
      seq_ = v->first;
      return std::pair{Bytes(key.bytes()), v->second.value};
    }
  }
  return std::nullopt;
}

}  // namespace zelkor::storage
