/*
 * Guards two least-recently-used parts and a drop counter with one mutex, so each call is atomic
 * but a sequence of calls is not. A reader bridges that gap by taking epoch() before its store
 * read and handing the value to put_head.
 */
#include "kernel/object_cache.h"

#include <functional>

namespace zelkor::kernel {

size_t VersionKeyHash::operator()(const std::pair<KOID, uint64_t>& k) const noexcept {
  // The multiplier is odd, so for one KOID, stamps with different hashes still give different
  // results.
  return std::hash<KOID>{}(k.first) ^ (std::hash<uint64_t>{}(k.second) * 0x9e3779b97f4a7c15ULL);
}

std::optional<model::StoredHead> KnowledgeCache::get_head(const KOID& koid) {
  std::lock_guard lock(mu_);
  return heads_.get(koid);
}

void KnowledgeCache::put_head(const KOID& koid, const model::StoredHead& head, std::optional<uint64_t> seen_epoch) {
  std::lock_guard lock(mu_);
  // If a reader took epoch 4 and delete_head has since made it 5, its row is discarded, even when
  // another KOID was dropped.
  if (seen_epoch && *seen_epoch != epoch_) return;
  // A reader holding an older row must not replace what a later read (or
  // commit) put here.
  if (const auto* cached = heads_.peek(koid); cached != nullptr && cached->version > head.version) return;
  heads_.put(koid, head);
}

void KnowledgeCache::delete_head(const KOID& koid) {
  std::lock_guard lock(mu_);
  // Counts even when nothing is cached for the KOID, since a reader may still be about to put its
  // old row.
  ++epoch_;
  heads_.erase(koid);
}

uint64_t KnowledgeCache::epoch() const {
  std::lock_guard lock(mu_);
  return epoch_;
}

std::optional<model::KnowledgeObject> KnowledgeCache::get_object(const KOID& koid, uint64_t commit_ts) {
  std::lock_guard lock(mu_);
  // A hit moves the entry to the recent end, so even lookups change the list and need the lock.
  return objects_.get({koid, commit_ts});
}

void KnowledgeCache::put_object(const KOID& koid, uint64_t commit_ts, const model::KnowledgeObject& ko) {
  std::lock_guard lock(mu_);
  objects_.put({koid, commit_ts}, ko);
}

void KnowledgeCache::delete_object(const KOID& koid, uint64_t commit_ts) {
  std::lock_guard lock(mu_);
  objects_.erase({koid, commit_ts});
}

size_t KnowledgeCache::head_count() const {
  std::lock_guard lock(mu_);
  return heads_.size();
}

size_t KnowledgeCache::object_count() const {
  std::lock_guard lock(mu_);
  return objects_.size();
}

}  // namespace zelkor::kernel
