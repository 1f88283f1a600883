#pragma once
// Who may have been granted reading which objects, kept in memory so that a
// similarity search for a subject who may read little can score only those
// objects instead of walking everyone's hits and refusing them one by one.
//
// For each name (a principal or a role) it keeps the KOIDs of the versions
// that name it as owner, or in an access-list entry that allows read (or
// admin). Nothing is ever taken out: a name once granted stays, whatever
// later versions say, so the KOIDs kept for a subject's names are a
// superset of what the owner and access-list steps of a decision allow in
// any version since the kept state began. What the type policies allow is
// not kept here (the type's list of KOIDs answers it), nor are tenants
// (they only refuse).
//
// The state begins with `build`: one pass over the versions current at a
// stamp B taken while no commit is being written, after which every
// commit adds its version's names before its batch is written (`add`). So
// for every stamp S at or after B, each object's version as of S has its
// names here, whether it was current at B or committed since.

#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kernel/similarity_cache.h"
#include "model/koid.h"
#include "model/object.h"

namespace zelkor::kernel {

class Kernel;

class ReadGrants {
 public:
  // Keeps the names of one version of `koid`. Commits call it before their
  // batch is written, built or not.
  void add(const model::KOID& koid, std::string_view owner, std::span<const model::AclEntry> acl);

  // One pass over every head's version as of a stamp B taken under the
  // commit pipeline's lock; from then on the state stands for every stamp
  // at or after B. A read or decode failure leaves it unbuilt (searches
  // then walk the hits). Later calls do nothing.
  void build(const Kernel& kernel);

  // B, once built.
  std::optional<uint64_t> from() const;

  // How many KOIDs name `name`.
  size_t count(std::string_view name) const;
  // Appends the KOIDs that name `name` to `out`, in no order.
  void collect(std::string_view name, std::vector<model::KOID>& out) const;

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Koids = std::unordered_set<model::KOID, KoidHash>;

  // REQUIRES: mu_ held exclusively.
  void add_locked(const model::KOID& koid, std::string_view owner, std::span<const model::AclEntry> acl);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Koids, NameHash, std::equal_to<>> by_name_;  // GUARDED_BY(mu_)
  std::atomic<bool> building_{false};
  std::atomic<bool> built_{false};
  std::atomic<uint64_t> from_{0};
};

}  // namespace zelkor::kernel
