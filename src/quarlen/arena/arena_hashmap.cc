#include "quarlen/arena/arena_hashmap.h"

#include <algorithm>

namespace zelkor::quarlen::arena {

uint32_t murmurhash2(std::span<const uint8_t> key) {
  constexpr uint32_t kSeed = 0xC13F64AF;
  constexpr uint32_t m = 0x5BD1E995;
  constexpr unsigned r = 24;
  key = key.first(std::min(key.size(), kMaxKeyLen));
  const auto len = static_cast<uint32_t>(key.size());
  uint32_t h = kSeed ^ len;
  size_t i = 0;
  for (; i + 4 <= key.size(); i += 4) {
    uint32_t k;
    std::memcpy(&k, key.data() + i, 4);  // little-endian host
    k *= m;
    k ^= k >> r;
    k *= m;
    h = (h * m) ^ k;
  }
  const size_t rest = key.size() - i;
  if (rest > 0) {
    uint32_t tail = 0;
    for (size_t j = 0; j < rest; ++j) tail |= uint32_t{key[i + j]} << (8 * j);
    h ^= tail;
    h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

SharedArenaHashMap SharedArenaHashMap::with_capacity(size_t n) {
  if (n == 0) fatal("assertion failed: n > 0");
  return SharedArenaHashMap(std::bit_floor(n));
}

SharedArenaHashMap::Table SharedArenaHashMap::zeroed_table(size_t buckets) {
  // Taken from the heap and cleared in one pass: hashes scatter even a few
  // terms over the whole table, and faulting in a fresh mapping's pages one
  // by one costs more than clearing them.
  auto* p = static_cast<Bucket*>(std::calloc(buckets, sizeof(Bucket)));
  if (p == nullptr) fatal("out of memory for a hash table");
  return Table(p);
}

void SharedArenaHashMap::resize() {
  const size_t len = std::max<size_t>(buckets_ * 2, 8);
  Table old = std::exchange(table_, zeroed_table(len));
  const size_t old_len = std::exchange(buckets_, len);
  mask_ = len - 1;
  // A table grows half full, long past sparse: it is dense before and after.
  tracking_ = false;
  std::vector<uint32_t>().swap(filled_);
  for (size_t at = 0; at < old_len; ++at) {
    const Bucket& b = old[at];
    if (b.entry().is_null()) continue;
    size_t pos = first_probe(b.hash);
    while (!table_[pos].entry().is_null()) pos = (pos + 1) & mask_;
    table_[pos] = b;
  }
}

void SharedArenaHashMap::note_filled(size_t pos) {
  if (!tracking_) return;
  if ((filled_.size() + 1) * kSparse >= buckets_) {
    // Dense for good: a table only grows, and only when half full.
    tracking_ = false;
    std::vector<uint32_t>().swap(filled_);
    return;
  }
  filled_.push_back(static_cast<uint32_t>(pos));
}

SharedArenaHashMap::Iter::Iter(const SharedArenaHashMap* map, const MemoryArena* arena)
    : map_(map), arena_(arena), sparse_(map->tracking_) {
  if (sparse_) {
    filled_ = map->filled_;
    std::ranges::sort(filled_);
  }
}

std::optional<std::pair<std::span<const uint8_t>, Addr>> SharedArenaHashMap::Iter::next() {
  const size_t end = sparse_ ? filled_.size() : map_->buckets_;
  while (pos_ < end) {
    const Bucket& b = map_->table_[sparse_ ? filled_[pos_++] : pos_++];
    if (b.entry().is_null()) continue;
    const auto key = stored_key(*arena_, b.entry());
    return std::pair{key, b.entry().offset(static_cast<uint32_t>(2 + key.size()))};
  }
  return std::nullopt;
}

}  // namespace zelkor::quarlen::arena
