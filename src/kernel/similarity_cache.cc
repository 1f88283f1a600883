#include "kernel/similarity_cache.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

#include "common/shares.h"
#include "index_api/coordinator.h"
#include "kernel/kernel.h"
#include "kernel/repository.h"
#include "model/codec.h"

namespace zelkor::kernel {

namespace {

// The fill reads versions on up to this many threads.
constexpr size_t kFillThreads = 4;

bool same_koid(const model::KOID& a, const model::KOID& b) {
  uint64_t x[2], y[2];
  std::memcpy(x, a.bytes.data(), 16);
  std::memcpy(y, b.bytes.data(), 16);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

}  // namespace

EntryListing::EntryListing(std::span<const model::KOID> listed, std::span<const model::KOID> unlisted)
    : EntryListing(listed.size() <= unlisted.size(), listed.size() <= unlisted.size() ? listed : unlisted) {}

EntryListing::EntryListing(bool holds_listed, std::span<const model::KOID> held) : holds_listed_(holds_listed) {
  size_t n = 16;
  while (n < 2 * held.size()) n *= 2;
  slots_.assign(n, model::KOID{});
  // Four bits per slot, eight to sixteen per KOID held: about one KOID in
  // nine not held, or fewer, is probed for.
  marks_.assign(n / 16, 0);
  for (const model::KOID& koid : held) hold(koid);
}

EntryListing EntryListing::every_entry() {
  EntryListing out({}, {});
  out.holds_listed_ = false;  // holds the unlisted entries: none
  return out;
}

EntryListing EntryListing::holding(std::span<const model::KOID> held, bool listed) {
  return EntryListing(listed, held);
}

void EntryListing::set(const model::KOID& koid, bool listed) {
  if (listed == holds_listed_) {
    hold(koid);
  } else {
    drop(koid);
  }
}

void EntryListing::hold(const model::KOID& koid) {
  const model::KOID zero{};
  if (same_koid(koid, zero)) {
    zero_held_ = true;
    return;
  }
  if (2 * (size_ + 1) > slots_.size()) {
    // Twice the room, every KOID held placed anew.
    std::vector<model::KOID> old = std::move(slots_);
    slots_.assign(2 * old.size(), zero);
    marks_.assign(slots_.size() / 16, 0);
    size_ = 0;
    for (const model::KOID& k : old) {
      if (!same_koid(k, zero)) hold(k);
    }
  }
  const size_t hash = KoidHash{}(koid);
  const size_t mark = (hash >> 32) & (4 * slots_.size() - 1);
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    if (same_koid(slots_[i], koid)) return;
    if (same_koid(slots_[i], zero)) {
      slots_[i] = koid;
      ++size_;
      marks_[mark / 64] |= uint64_t{1} << (mark % 64);
      return;
    }
  }
}

void EntryListing::drop(const model::KOID& koid) {
  const model::KOID zero{};
  if (same_koid(koid, zero)) {
    zero_held_ = false;
    return;
  }
  const size_t mask = slots_.size() - 1;
  size_t i = KoidHash{}(koid) & mask;
  for (;; i = (i + 1) & mask) {
    if (same_koid(slots_[i], zero)) return;
    if (same_koid(slots_[i], koid)) break;
  }
  // Every later KOID of the run whose home lies at or before the hole
  // (cyclically) moves into it, or a probe from its home would stop there.
  // Its bit stays: a bit only saves a probe.
  for (size_t j = (i + 1) & mask; !same_koid(slots_[j], zero); j = (j + 1) & mask) {
    const size_t home = KoidHash{}(slots_[j]) & mask;
    if (((j - home) & mask) >= ((j - i) & mask)) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = zero;
  --size_;
}

bool EntryListing::holds(const model::KOID& koid) const {
  const model::KOID zero{};
  if (same_koid(koid, zero)) return zero_held_;
  const size_t hash = KoidHash{}(koid);
  const size_t mark = (hash >> 32) & (4 * slots_.size() - 1);
  if ((marks_[mark / 64] >> (mark % 64) & 1) == 0) return false;
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    if (same_koid(slots_[i], koid)) return true;
    if (same_koid(slots_[i], zero)) return false;
  }
}

const HeadCache::Slot* HeadCache::Table::find(const model::KOID& koid) const {
  if (slots.empty()) return nullptr;
  const size_t mask = slots.size() - 1;
  for (size_t i = KoidHash{}(koid) & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots[i];
    if (!slot.used) return nullptr;
    if (same_koid(slot.koid, koid)) return &slot;
  }
}

void HeadCache::Table::reserve(size_t n) {
  size_t want = 64;
  while (want < 2 * n) want *= 2;
  if (want <= slots.size()) return;
  std::vector<Slot> old = std::move(slots);
  slots.assign(want, Slot{});
  size = 0;
  for (const Slot& slot : old) {
    if (slot.used) insert(slot.koid, slot.entry);
  }
}

bool HeadCache::Table::insert(const model::KOID& koid, const Entry& entry) {
  if (2 * (size + 1) > slots.size()) reserve(std::max<size_t>(32, slots.size()));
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
  put(shard(koid), koid, Entry{.commit_ts = commit_ts, .deleted = deleted}, seen_epoch);
}

bool HeadCache::put(Shard& s, const model::KOID& koid, const Entry& entry, uint64_t seen_epoch) {
  std::unique_lock lock(s.mu);
  if (s.epoch != seen_epoch || s.writing > 0) return false;
  if (s.map.size >= kShardCapacity && s.map.find(koid) == nullptr) s.map.clear();
  // Another search may have stored the same head already, with its fields.
  return s.map.insert(koid, entry);
}

void HeadCache::put_fields(const model::KOID& koid, uint64_t commit_ts, uint32_t fields) {
  Shard& s = shard(koid);
  std::unique_lock lock(s.mu);
  Slot* slot = s.map.find(koid);
  if (slot != nullptr && slot->entry.commit_ts == commit_ts) slot->entry.fields = fields;
}

void HeadCache::committing(const model::KOID& koid) {
  Shard& s = shard(koid);
  std::unique_lock lock(s.mu);
  ++s.epoch;
  ++s.writing;
  s.map.erase(koid);
}

void HeadCache::committed(const model::KOID& koid) {
  Shard& s = shard(koid);
  std::unique_lock lock(s.mu);
  // A read that began while the batch was written may hold the head it
  // replaced: the epoch moves again so that its put is refused.
  ++s.epoch;
  if (s.writing > 0) --s.writing;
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

size_t HeadCache::fill(const Kernel& kernel) {
  // Read first: a commit that drops an entry after this drops what the pass
  // would store over it.
  std::array<uint64_t, kShards> seen{};
  for (size_t i = 0; i < kShards; ++i) {
    std::shared_lock lock(shards_[i].mu);
    seen[i] = shards_[i].epoch;
  }
  struct Head {
    model::KOID koid;
    uint64_t commit_ts;
    bool deleted;
  };
  std::vector<Head> heads;
  // Half the cache's bound, so that no shard reaches its own and is emptied.
  const size_t room = kShards * kShardCapacity / 2;
  auto listed = kernel.store()->scan_each(kHeadPrefix, [&](BytesView key, BytesView value) {
    if (heads.size() >= room || key.size() != kHeadKeySize) return;
    auto head = decode_head(value);
    auto koid = model::KOID::from_raw(key.substr(kHeadPrefix.size()));
    if (!head || !koid) return;
    heads.push_back({*koid, head->commit_ts, head->lifecycle == model::LifecycleState::Deleted});
  });
  if (!listed) return 0;
  for (Shard& s : shards_) {
    std::unique_lock lock(s.mu);
    s.map.reserve(s.map.size + heads.size() / kShards + heads.size() / (4 * kShards) + 64);
  }

  // The versions in contiguous shares, one ordered reader each: reading
  // and decoding their blocks is most of the pass.
  const size_t per_thread = std::max<size_t>(1, kernel.tuning().head_fill_share.load(std::memory_order_relaxed));
  const size_t threads = std::min<size_t>(kFillThreads, 1 + heads.size() / per_thread);
  const size_t share = (heads.size() + threads - 1) / threads;
  std::atomic<size_t> stored{0};
  auto fill_share = [&](std::span<const Head> part) {
    // A version whose record lacks the wire header is stored without its
    // fields: the searches decode it whole.
    static constexpr std::string_view kHeader("ZLW1\0\0\0\1", model::kWireHeaderSize);
    constexpr size_t kChunk = 512;
    const auto reads = kernel.store()->ordered_reads();
    std::vector<Bytes> keys;
    // Most objects share their access fields with the one before.
    Fields last;
    uint32_t last_id = kNoFields;
    size_t n = 0;
    for (size_t start = 0; start < part.size(); start += kChunk) {
      const std::span<const Head> chunk = part.subspan(start, std::min(kChunk, part.size() - start));
      keys.clear();
      for (const Head& h : chunk) {
        if (h.deleted) continue;
        keys.emplace_back();
        set_version_key(keys.back(), h.koid, h.commit_ts);
      }
      auto values = reads->get(keys);
      if (!values) break;
      size_t at = 0;
      for (const Head& h : chunk) {
        uint32_t id = kNoFields;
        if (!h.deleted) {
          const auto& value = (*values)[at++];
          if (!value) continue;  // gone since the heads were read: a commit spoilt the epoch
          if (value->starts_with(kHeader)) {
            if (auto rec = index::read_scoring_record(h.koid, *value, {}, false)) {
              Fields f{.type_name = std::move(rec->type_name),
                       .tenant = std::move(rec->tenant),
                       .owner = std::move(rec->owner),
                       .acl = std::move(rec->acl)};
              if (last_id == kNoFields || !(f == last)) {
                last_id = intern(f);
                last = std::move(f);
              }
              id = last_id;
            }
          }
        }
        const size_t i = shard_of(h.koid);
        n += put(shards_[i], h.koid, Entry{.commit_ts = h.commit_ts, .deleted = h.deleted, .fields = id}, seen[i]);
      }
    }
    stored += n;
  };
  auto part = [&](size_t t) {
    const size_t from = std::min(t * share, heads.size());
    return std::span<const Head>(heads).subspan(from, std::min(share, heads.size() - from));
  };
  common::in_shares(threads, [&](size_t t) { fill_share(part(t)); });
  // A store nearly empty when filled (the indexes attached to a new store)
  // may be loaded after: a search that then misses this often fills again,
  // rather than reading every head and version a point read at a time.
  if (stored.load() < kernel.tuning().head_fill_after_misses.load(std::memory_order_relaxed)) {
    fill_claimed_.store(false, std::memory_order_release);
  }
  return stored.load();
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
