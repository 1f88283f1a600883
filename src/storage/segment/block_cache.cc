#include "storage/segment/block_cache.h"

#include <algorithm>

namespace zelkor::storage {

namespace {
// std heap functions build a max-heap; ordering by "later tick is smaller"
// puts the oldest tick on top.
constexpr auto kOlderFirst = [](const auto& a, const auto& b) { return a.tick > b.tick; };
}  // namespace

BlockCache::BlockCache(uint64_t capacity) : capacity_(capacity) {}

BlockBuffer BlockCache::get(uint64_t cache_id, uint32_t block) {
  std::lock_guard lock(mu_);
  auto it = map_.find(Key{cache_id, block});
  if (it == map_.end()) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  // The heap is left alone so that a hit stays O(1); the entry's older heap
  // record turns stale and is re-pushed with this tick when it surfaces.
  it->second.tick = ++tick_;
  hits_.fetch_add(1, std::memory_order_relaxed);
  return it->second.block;
}

bool BlockCache::contains(uint64_t cache_id, uint32_t block) const {
  std::lock_guard lock(mu_);
  return map_.contains(Key{cache_id, block});
}

void BlockCache::insert(uint64_t cache_id, uint32_t block, BlockBuffer buffer) {
  put(cache_id, block, std::move(buffer), false);
}

void BlockCache::insert_owned(uint64_t cache_id, uint32_t block, std::shared_ptr<std::string> buffer) {
  put(cache_id, block, std::move(buffer), true);
}

std::string BlockCache::take_spare() {
  std::lock_guard lock(mu_);
  if (spares_.empty()) return {};
  std::string out = std::move(spares_.back());
  spares_.pop_back();
  return out;
}

void BlockCache::put(uint64_t cache_id, uint32_t block, BlockBuffer buffer, bool owned) {
  if (!buffer) return;
  const uint64_t size = buffer->size();
  std::lock_guard lock(mu_);
  if (size > capacity_) return;
  const Key key{cache_id, block};
  if (auto it = map_.find(key); it != map_.end()) {
    used_ -= it->second.block->size();
    map_.erase(it);
  }
  uint64_t evicted = 0;
  while (used_ + size > capacity_ && !heap_.empty()) {
    std::pop_heap(heap_.begin(), heap_.end(), kOlderFirst);
    HeapRecord rec = heap_.back();
    heap_.pop_back();
    auto it = map_.find(rec.key);
    if (it == map_.end()) continue;
    if (it->second.tick == rec.tick) {
      used_ -= it->second.block->size();
      // Only the cache holds it, and only under the lock can it hand out
      // another handle: its string may be taken. It was made mutable
      // (insert_owned), so taking it from behind the const handle is sound.
      if (it->second.owned && it->second.block.use_count() == 1 && spares_.size() < kSpares) {
        // use_count() reads relaxed: dropping a copy, an acq_rel decrement, orders the last holder's reads before
        // the reuse (as an acquire fence would, but ThreadSanitizer does not model fences and would not check it).
        { BlockBuffer last_holders_released = it->second.block; }
        spares_.push_back(std::move(const_cast<std::string&>(*it->second.block)));
      }
      map_.erase(it);
      ++evicted;
    } else {
      heap_.push_back(HeapRecord{rec.key, it->second.tick});
      std::push_heap(heap_.begin(), heap_.end(), kOlderFirst);
    }
  }
  if (evicted) evictions_.fetch_add(evicted, std::memory_order_relaxed);
  const uint64_t t = ++tick_;
  used_ += size;
  map_.insert_or_assign(key, Entry{std::move(buffer), t, owned});
  heap_.push_back(HeapRecord{key, t});
  std::push_heap(heap_.begin(), heap_.end(), kOlderFirst);
  if (heap_.size() > 2 * map_.size()) rebuild_heap();
}

void BlockCache::rebuild_heap() {
  heap_.clear();
  heap_.reserve(map_.size());
  for (const auto& [key, entry] : map_) heap_.push_back(HeapRecord{key, entry.tick});
  std::make_heap(heap_.begin(), heap_.end(), kOlderFirst);
}

uint64_t BlockCache::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

size_t BlockCache::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

}  // namespace zelkor::storage
