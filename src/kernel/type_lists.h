#pragma once
// The KOIDs the type index lists for a type, kept from one type scan to the
// next and brought forward by the commits in between. Type-index rows are
// written only by commits (and by open's backfill, before any scan), one
// per commit under the committed version's type, and never deleted; so a
// kept list plus the KOIDs of the commits written since is the list a
// fresh read of the rows would give, by construction. A commit adds its
// KOID to its type's list once its batch is written; a failed commit drops
// the list instead, as a failed write may or may not have reached the
// store. A list read while any commit was being written is not kept, since
// it may miss that commit's row.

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
  // KOIDs added to a list by commits before they are merged into it (by a
  // commit when there are this many, or by the next find): each commit
  // copies the ones added so far, each merge the whole list.
  static constexpr size_t kMaxAdded = 1024;

  using List = std::shared_ptr<const std::vector<model::KOID>>;

  // The kept list of `type_name` (ascending KOIDs), or null.
  List find(std::string_view type_name);
  // To be taken before reading a list that is then handed to `keep`.
  uint64_t generation() const;
  // Keeps `koids` as the list of `type_name`, unless a commit was written
  // since `generation` was taken, or the list does not fit.
  void keep(std::string_view type_name, List koids, uint64_t generation);
  // Called once a commit of `koid` as a `type_name` has written its batch
  // or failed: adds `koid` to that type's list when the batch, holding
  // the type row, was written (`row_written`); drops the list otherwise.
  void written(std::string_view type_name, const model::KOID& koid, bool row_written);

 private:
  struct Entry {
    std::string type_name;
    List koids;
    // Ascending, none of them in `koids`; null when none. Replaced, not
    // changed, so a pointer compare tells whether it moved.
    List added;
  };

  static size_t size(const Entry& e) { return e.koids->size() + (e.added ? e.added->size() : 0); }
  // `koids` and `added` merged; put in their place if the entry still holds
  // both.
  List fold(std::string_view type_name, const List& koids, const List& added);

  mutable std::mutex mu_;
  uint64_t generation_ = 0;     // GUARDED_BY(mu_): commits written so far
  std::vector<Entry> entries_;  // GUARDED_BY(mu_): least recently used first
  size_t kept_ = 0;             // GUARDED_BY(mu_): KOIDs over all entries
};

}  // namespace zelkor::kernel
