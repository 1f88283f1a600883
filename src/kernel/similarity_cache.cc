#include "kernel/similarity_cache.h"

#include <cstdint>
#include <functional>
#include <string_view>

namespace zelkor::kernel {

std::optional<HeadCache::Entry> HeadCache::find(const model::KOID& koid) const {
  Shard& s = shard(koid);
  std::shared_lock lock(s.mu);
  auto it = s.map.find(koid);
  if (it == s.map.end()) return std::nullopt;
  return it->second;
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
  if (s.map.size() >= kShardCapacity && !s.map.contains(koid)) s.map.clear();
  // Another search may have stored the same head already, with its fields.
  s.map.try_emplace(koid, Entry{.commit_ts = commit_ts, .deleted = deleted});
}

void HeadCache::put_fields(const model::KOID& koid, uint64_t commit_ts, uint32_t fields) {
  Shard& s = shard(koid);
  std::unique_lock lock(s.mu);
  auto it = s.map.find(koid);
  if (it != s.map.end() && it->second.commit_ts == commit_ts) it->second.fields = fields;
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
    n += s.map.size();
  }
  return n;
}

}  // namespace zelkor::kernel
