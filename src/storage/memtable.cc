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

const MemEntry* newest_plain_in(const VersionChain& chain) {
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (it->second.is_plain()) return &it->second;
  }
  return nullptr;
}
}  // namespace

MemKey::Words MemKey::words_of(BytesView key) {
  uint8_t buf[16] = {};
  std::memcpy(buf, key.data(), std::min<size_t>(key.size(), 16));
  Words w;
  for (int i = 0; i < 8; ++i) w.hi = (w.hi << 8) | buf[i];
  for (int i = 8; i < 16; ++i) w.lo = (w.lo << 8) | buf[i];
  return w;
}

void Memtable::insert(Bytes key, uint64_t seq, MemEntry entry) {
  const uint64_t v = entry.value_len();
  const uint64_t k = key.size();
  MemKey mk(std::move(key));
  // One search serves both cases: the lower bound is the key's node or the
  // hint for inserting it. Keys written in ascending order (the common
  // bulk-load shape) skip the search altogether.
  const MemKeyLess less;
  auto it = !map_.empty() && less(std::prev(map_.end())->first, mk) ? map_.end() : map_.lower_bound(mk);
  if (it == map_.end() || less(mk, it->first)) {
    VersionChain chain;
    chain.emplace_back(seq, std::move(entry));
    map_.emplace_hint(it, std::move(mk), std::move(chain));
    bytes_ = saturating_add(bytes_, k + v + kVersionOverhead);
    return;
  }
  VersionChain& chain = it->second;
  auto pos = std::lower_bound(chain.begin(), chain.end(), seq,
                              [](const auto& version, uint64_t s) { return version.first < s; });
  if (pos != chain.end() && pos->first == seq) {
    uint64_t old = pos->second.value_len();
    uint64_t grown = saturating_add(bytes_, v);
    bytes_ = grown > old ? grown - old : 0;
    pos->second = std::move(entry);
    return;
  }
  chain.emplace(pos, seq, std::move(entry));
  bytes_ = saturating_add(bytes_, k + v + kVersionOverhead);
}

const VersionChain* Memtable::find(BytesView key) const {
  auto it = map_.find(KeyProbe(key));
  return it == map_.end() ? nullptr : &it->second;
}

const MemEntry* Memtable::newest_plain(BytesView key) const {
  const VersionChain* chain = find(key);
  return chain ? newest_plain_in(*chain) : nullptr;
}

PrefixHeads Memtable::prefix_heads(BytesView prefix) const {
  return PrefixHeads(map_.lower_bound(KeyProbe(prefix)), map_.end(), Bytes(prefix));
}

std::optional<std::pair<Bytes, std::optional<Bytes>>> PrefixHeads::next() {
  while (it_ != end_) {
    const auto& [key, chain] = *it_;
    if (!BytesView(key).starts_with(prefix_)) {
      it_ = end_;
      break;
    }
    ++it_;
    if (const MemEntry* e = newest_plain_in(chain)) return std::pair{key.bytes(), e->value};
  }
  return std::nullopt;
}

}  // namespace zelkor::storage
