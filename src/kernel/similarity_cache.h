#pragma once
// The access fields of stored versions (type name, tenant, owner, access
// list) by KOID and commit stamp, for similarity searches that must decide
// for many hits whether the subject may read them: reciprocal-rank
// positions count only the objects the search lists, so a fused search
// verifies every hit it passes in one ranking, often most of the store.
// A version is written once, under a stamp no other version of its object
// gets, and never rewritten, so an entry never goes stale; whether the
// version is still the one as of the search's stamp, and whether its object
// is deleted, is read from the head every time. Bounded: emptied when full.

#include <cstdint>
#include <cstring>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/koid.h"
#include "model/object.h"

namespace zelkor::kernel {

// KOIDs are a clock and random bytes: two words mixed hash them faster than
// the string hash of their bytes.
struct KoidHash {
  size_t operator()(const model::KOID& k) const noexcept {
    uint64_t a, b;
    std::memcpy(&a, k.bytes.data(), 8);
    std::memcpy(&b, k.bytes.data() + 8, 8);
    const uint64_t h = (a ^ (b * 0x9e3779b97f4a7c15ull)) * 0xbf58476d1ce4e5b9ull;
    return static_cast<size_t>(h ^ (h >> 31));
  }
};

class AccessFieldCache {
 public:
  struct Fields {
    std::string type_name;
    std::optional<std::string> tenant;
    std::string owner;
    std::vector<model::AclEntry> acl;
  };

  std::optional<Fields> find(const model::KOID& koid, uint64_t commit_ts) const;
  void put(const model::KOID& koid, uint64_t commit_ts, Fields fields);
  size_t size() const;

  static constexpr size_t kCapacity = size_t{1} << 18;

 private:
  struct Key {
    model::KOID koid;
    uint64_t commit_ts;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept {
      return KoidHash{}(k.koid) ^ (k.commit_ts * 0x94d049bb133111ebull);
    }
  };

  mutable std::shared_mutex mu_;
  std::unordered_map<Key, Fields, KeyHash> map_;  // GUARDED_BY(mu_)
};

}  // namespace zelkor::kernel
