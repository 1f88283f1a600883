#include "kernel/similarity_cache.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

namespace zelkor::kernel {

namespace {

bool same_koid(const model::KOID& a, const model::KOID& b) {
  uint64_t x[2], y[2];
  std::memcpy(x, a.bytes.data(), 16);
  std::memcpy(y, b.bytes.data(), 16);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

}  // namespace

const HeadCache::Slot* HeadCache::Table::find(const model::KOID& koid) const {
  if (slots.empty()) return nullptr;
  const size_t mask = slots.size() - 1;
  for (size_t i = KoidHash{}(koid) & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots[i];
    if (!slot.used) return nullptr;
    if (same_koid(slot.koid, koid)) return &slot;
  }
}

bool HeadCache::Table::insert(const model::KOID& koid, const Entry& entry) {
  if (2 * (size + 1) > slots.size()) {
    std::vector<Slot> old = std::move(slots);
    slots.assign(std::max<size_t>(64, 2 * old.size()), Slot{});
    size = 0;
    for (const Slot& slot : old) {
      if (slot.used) insert(slot.koid, slot.entry);
    }
  }
  const size_t mask = slots.size() - 1;
  for (size_t i = KoidHash{}(koid) & mask;; i = (i + 1) & mask) {
    Slot& slot = slots[i];
    if (!slot.used) {
      slot = Slot{.koid = koid, .entry = entry, .used = true};
      ++size;
      return true;
    }
    if (same_koid(slot.koid, koid)) return false;
  }
}

void HeadCache::Table::erase(const model::KOID& koid) {
  Slot* hole = find(koid);
  if (hole == nullptr) return;
  const size_t mask = slots.size() - 1;
  size_t i = static_cast<size_t>(hole - slots.data());
  // Every later entry of the run whose home lies at or before the hole
  // (cyclically) moves into it, or a probe from its home would stop there.
  for (size_t j = (i + 1) & mask; slots[j].used; j = (j + 1) & mask) {
    const size_t home = KoidHash{}(slots[j].koid) & mask;
    if (((j - home) & mask) >= ((j - i) & mask)) {
      slots[i] = slots[j];
      i = j;
    }
  }
  slots[i] = Slot{};
  --size;
}

std::optional<HeadCache::Entry> HeadCache::find(const model::KOID& koid) const {
  Shard& s = shard(koid);
  std::shared_lock lock(s.mu);
  const Slot* slot = s.map.find(koid);
  if (slot == nullptr) return std::nullopt;
  return slot->entry;
}

uint64_t HeadCache::epoch(const model::KOID& koid) const {
  Shard& s = shard(koid);
  std::shared_lock lock(s.mu);
  return s.epoch;
}

void HeadCache::put_head(const model::KOID& koid, uint64_t commit_ts, bool deleted, uint64_t seen_epoch) {
  Shard& s = shard(koid);
  std::unique_lock lock(s.mu);
  if (s.epoch != seen_epoch) return;
  if (s.map.size >= kShardCapacity && s.map.find(koid) == nullptr) s.map.clear();
  // Another search may have stored the same head already, with its fields.
  s.map.insert(koid, Entry{.commit_ts = commit_ts, .deleted = deleted});
}

void HeadCache::put_fields(const model::KOID& koid, uint64_t commit_ts, uint32_t fields) {
  Shard& s = shard(koid);
  std::unique_lock lock(s.mu);
  Slot* slot = s.map.find(koid);
  if (slot != nullptr && slot->entry.commit_ts == commit_ts) slot->entry.fields = fields;
}

void HeadCache::committed(const model::KOID& koid) {
  Shard& s = shard(koid);
  std::unique_lock lock(s.mu);
  ++s.epoch;
  s.map.erase(koid);
}

size_t HeadCache::FieldsHash::operator()(const Fields& f) const noexcept {
  std::hash<std::string_view> h;
  size_t out = h(f.type_name) * 31 + h(f.owner);
  out = out * 31 + (f.tenant ? h(*f.tenant) + 1 : 0);
  for (const auto& e : f.acl) {
    out = out * 31 + h(e.principal);
    out = out * 31 + static_cast<size_t>(e.action) * 3 + static_cast<size_t>(e.effect);
  }
  return out;
}

uint32_t HeadCache::intern(Fields fields) {
  {
    std::shared_lock lock(fields_mu_);
    if (auto it = ids_.find(fields); it != ids_.end()) return it->second;
  }
  std::unique_lock lock(fields_mu_);
  if (auto it = ids_.find(fields); it != ids_.end()) return it->second;
  if (next_id_ == UINT32_MAX) return kNoFields;  // ids are never handed out twice
  if (ids_.size() >= kFieldsCapacity) clear_all();
  const uint32_t id = next_id_++;
  by_id_.emplace(id, std::make_shared<const Fields>(fields));
  ids_.emplace(std::move(fields), id);
  return id;
}

std::shared_ptr<const HeadCache::Fields> HeadCache::fields(uint32_t id) const {
  std::shared_lock lock(fields_mu_);
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

void HeadCache::clear_all() {
  // Entries name fields by id: they go first, then the fields.
  for (Shard& s : shards_) {
    std::unique_lock lock(s.mu);
    s.map.clear();
  }
  ids_.clear();
  by_id_.clear();
}

size_t HeadCache::size() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    n += s.map.size;
  }
  return n;
}

}  // namespace zelkor::kernel
