#pragma once
// The KOIDs the type index lists for a type, kept from one type scan to the
// next while no commit has written a row of that type. Type-index rows are
// written only by commits (and by open's backfill, before any scan), one
// per commit under the committed version's type, and never deleted; so a
// kept list is the list a fresh read of the rows would give, by
// construction. A commit drops its type's list once its batch is written
// (or failed, as a failed write may still have reached the store), and a
// list read while any commit was being written is not kept, since it may
// miss that commit's row.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "model/koid.h"

namespace zelkor::kernel {

class TypeLists {
 public:
  // Lists kept at most, the least recently used dropped first.
  static constexpr size_t kMaxTypes = 8;
  // KOIDs kept at most over all lists (16 bytes each); a longer list is
  // read again each time.
  static constexpr size_t kMaxKoids = size_t{1} << 20;

  using List = std::shared_ptr<const std::vector<model::KOID>>;

  // The kept list of `type_name`, or null.
  List find(std::string_view type_name);
  // To be taken before reading a list that is then handed to `keep`.
  uint64_t generation() const;
  // Keeps `koids` as the list of `type_name`, unless a commit was written
  // since `generation` was taken, or the list does not fit.
  void keep(std::string_view type_name, List koids, uint64_t generation);
  // Called once a commit's batch, holding a row of `type_name`, is written
  // or has failed: drops that type's list.
  void written(std::string_view type_name);

 private:
  struct Entry {
    std::string type_name;
    List koids;
  };

  mutable std::mutex mu_;
  uint64_t generation_ = 0;     // GUARDED_BY(mu_): commits written so far
  std::vector<Entry> entries_;  // GUARDED_BY(mu_): least recently used first
  size_t kept_ = 0;             // GUARDED_BY(mu_): KOIDs over all entries
};

}  // namespace zelkor::kernel
