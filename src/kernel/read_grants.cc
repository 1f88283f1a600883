/*
 * Keeps an in-memory index from a name to the objects that had a version naming it as owner or as
 * an allowed reader. The build pass lists the live heads, reads their versions in parallel chunks
 * and then publishes the stamp the index counts from, while names of newly committed versions come
 * in through add. Both paths end in add_locked under the exclusive lock; the lookups share the
 * lock. Lookups also answer from a half-filled index, so a caller must first get a stamp from
 * from().
 */
#include "kernel/read_grants.h"

#include <algorithm>
#include <mutex>

#include "common/shares.h"
#include "index_api/coordinator.h"
#include "kernel/kernel.h"
#include "kernel/repository.h"
#include "model/codec.h"
#include "model/record_fields.h"

namespace zelkor::kernel {

namespace {

// The pass reads versions on up to this many threads, one per this many heads.
constexpr size_t kBuildThreads = 4;
constexpr size_t kHeadsPerThread = 16384;

// Deny entries are passed over rather than subtracted, so a name that is both allowed and denied
// is still kept. The index may hold too much but must not hold too little.
bool grants_read(const model::AclEntry& e) {
  return e.effect == model::Effect::Allow && (e.action == model::Action::Read || e.action == model::Action::Admin);
}

}  // namespace

void ReadGrants::add_locked(const model::KOID& koid, std::string_view owner, std::span<const model::AclEntry> acl) {
  auto keep = [&](std::string_view name) {
    auto it = by_name_.find(name);
    // The string is built only for a name seen for the first time; a known name is found by its
    // view.
    if (it == by_name_.end()) it = by_name_.emplace(std::string(name), Koids{}).first;
    it->second.insert(koid);
  };
  keep(owner);
  for (const auto& e : acl) {
    if (grants_read(e)) keep(e.principal);
  }
}

void ReadGrants::add(const model::KOID& koid, std::string_view owner, std::span<const model::AclEntry> acl) {
  std::unique_lock lock(mu_);
  add_locked(koid, owner, acl);
}

std::optional<uint64_t> ReadGrants::from() const {
  if (!built_.load(std::memory_order_acquire)) return std::nullopt;
  return from_.load(std::memory_order_relaxed);
}

size_t ReadGrants::count(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = by_name_.find(name);
  return it == by_name_.end() ? 0 : it->second.size();
}

void ReadGrants::collect(std::string_view name, std::vector<model::KOID>& out) const {
  std::shared_lock lock(mu_);
  auto it = by_name_.find(name);
  if (it != by_name_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
}

void ReadGrants::build(const Kernel& kernel) {
  // The exchange lets one caller in. A failed pass clears building_ so that a later call can try
  // again, while a successful one leaves it set.
  if (built_.load(std::memory_order_acquire) || building_.exchange(true)) return;
  // Under the pipeline's lock no commit is being written: every version
  // stamped at or before B is in the store, and every later commit adds
  // its names.
  uint64_t from = 0;
  {
    auto pipeline = kernel.lock_pipeline();
    from = kernel.snapshot();
  }
  struct Head {
    model::KOID koid;
    uint64_t commit_ts;
  };
  std::vector<Head> heads;
  bool ok = true;
  auto listed = kernel.store()->scan_each(kHeadPrefix, [&](BytesView key, BytesView value) {
    if (key.size() != kHeadKeySize) return;
    auto head = decode_head(value);
    auto koid = model::KOID::from_raw(key.substr(kHeadPrefix.size()));
    if (!head || !koid) {
      ok = false;
      return;
    }
    // A forgotten object is never listed again unless a commit revives it,
    // and that commit adds its names.
    if (head->lifecycle != model::LifecycleState::Deleted) heads.push_back({*koid, head->commit_ts});
  });
  if (!listed || !ok) {
    building_ = false;
    return;
  }

  std::atomic<bool> failed{false};
  auto read_share = [&](std::span<const Head> part) {
    constexpr size_t kChunk = 512;
    const auto reads = kernel.store()->ordered_reads();
    std::vector<Bytes> keys;
    struct Names {
      model::KOID koid;
      std::string owner;
      std::vector<model::AclEntry> acl;
    };
    std::vector<Names> names;
    auto take = [&](const model::KOID& koid, BytesView value) {
      if (model::has_record_header(value)) {
        auto rec = index::read_scoring_record(koid, value, {}, false);
        if (!rec) return false;
        names.push_back({koid, std::move(rec->owner), std::move(rec->acl)});
        return true;
      }
      auto ko = model::decode_ko_stored(value);
      if (!ko) return false;
      names.push_back({koid, std::move(ko->security.owner), std::move(ko->security.acl)});
      return true;
    };
    for (size_t start = 0; start < part.size() && !failed; start += kChunk) {
      const auto chunk = part.subspan(start, std::min(kChunk, part.size() - start));
      keys.clear();
      names.clear();
      for (const Head& h : chunk) {
        // The same test decides below whether a head takes the next value, so both loops must skip
        // the same heads or at would pair a value with the wrong object.
        if (h.commit_ts > from) continue;
        keys.emplace_back();
        set_version_key(keys.back(), h.koid, h.commit_ts);
      }
      auto values = reads->get(keys);
      if (!values) {
        failed = true;
        return;
      }
      size_t at = 0;
      for (const Head& h : chunk) {
        std::optional<BytesView> value;
        if (h.commit_ts <= from) value = (*values)[at++];
        if (!value) {
          // Written since B, or the head's version is missing: the version
          // as of B, if any (later ones were added by their commits).
          auto row = kernel.store()->predecessor(version_prefix(h.koid), version_key(h.koid, from));
          if (!row) {
            failed = true;
            return;
          }
          if (*row && !take(h.koid, (*row)->second)) {
            failed = true;
            return;
          }
          continue;
        }
        if (!take(h.koid, *value)) {
          failed = true;
          return;
        }
      }
      // The lock is taken once per chunk and after the reads, so add and the lookups are not held
      // up by the store.
      std::unique_lock lock(mu_);
      for (const Names& n : names) add_locked(n.koid, n.owner, n.acl);
    }
  };
  // With 40000 heads this gives 1 + 40000 / 16384 = 3 threads and a share of 13334 rounded up; the
  // last thread gets the remaining 13332.
  const size_t threads = std::min(kBuildThreads, 1 + heads.size() / kHeadsPerThread);
  const size_t share = (heads.size() + threads - 1) / threads;
  common::in_shares(threads, [&](size_t t) {
    const size_t lo = std::min(t * share, heads.size());
    read_share(std::span<const Head>(heads).subspan(lo, std::min(share, heads.size() - lo)));
  });
  if (failed) {
    building_ = false;
    return;
  }
  // The stamp is stored before the release store of built_, so a reader that sees built_ as true
  // through its acquire load also sees this stamp.
  from_.store(from, std::memory_order_relaxed);
  built_.store(true, std::memory_order_release);
}

}  // namespace zelkor::kernel
