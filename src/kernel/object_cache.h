#pragma once
// A bounded least-recently-used cache in front of the repository's two point
// reads: heads by KOID and versions by (KOID, commit stamp). Nothing attaches
// it by default; a repository with no cache reads the store every time.

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "model/object.h"
#include "model/schema.h"

namespace zelkor::kernel {

using model::KOID;

// One least-recently-used part: a recency list (least recent at the front)
// and a map from key to its list node, so a refresh is constant time.
// A capacity of 0 puts no bound on the part.
template <typename Key, typename Value, typename Hash>
class LruPart {
 public:
  explicit LruPart(size_t capacity) : capacity_(capacity) {}

  std::optional<Value> get(const Key& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    order_.splice(order_.end(), order_, it->second);
    return it->second->second;
  }
  // The cached value without refreshing it.
  const Value* peek(const Key& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second->second;
  }
  void put(const Key& key, Value value) {
    if (auto it = map_.find(key); it != map_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.end(), order_, it->second);
      return;
    }
    if (capacity_ != 0 && order_.size() >= capacity_) {
      map_.erase(order_.front().first);
      order_.pop_front();
    }
    order_.emplace_back(key, std::move(value));
    map_.emplace(key, std::prev(order_.end()));
  }
  void erase(const Key& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return;
    order_.erase(it->second);
    map_.erase(it);
  }
  size_t size() const { return map_.size(); }

 private:
  using Node = std::list<std::pair<Key, Value>>;
  size_t capacity_;
  Node order_;
  std::unordered_map<Key, typename Node::iterator, Hash> map_;
};

struct VersionKeyHash {
  size_t operator()(const std::pair<KOID, uint64_t>& k) const noexcept;
};

class KnowledgeCache {
 public:
  KnowledgeCache(size_t head_capacity, size_t object_capacity)
      : heads_(head_capacity), objects_(object_capacity) {}

  std::optional<model::StoredHead> get_head(const KOID& koid);
  // Stores or replaces the head, unless the cached head is newer. With
  // `seen_epoch` (the `epoch()` read before the row was), the store is
  // skipped when any head was dropped since: the row read may predate a
  // commit that has already dropped its cached head.
  void put_head(const KOID& koid, const model::StoredHead& head, std::optional<uint64_t> seen_epoch = std::nullopt);
  void delete_head(const KOID& koid);
  uint64_t epoch() const;

  std::optional<model::KnowledgeObject> get_object(const KOID& koid, uint64_t commit_ts);
  void put_object(const KOID& koid, uint64_t commit_ts, const model::KnowledgeObject& ko);
  void delete_object(const KOID& koid, uint64_t commit_ts);

  size_t head_count() const;
  size_t object_count() const;

 private:
  mutable std::mutex mu_;
  uint64_t epoch_ = 0;
  LruPart<KOID, model::StoredHead, std::hash<KOID>> heads_;
  LruPart<std::pair<KOID, uint64_t>, model::KnowledgeObject, VersionKeyHash> objects_;
};

}  // namespace zelkor::kernel
