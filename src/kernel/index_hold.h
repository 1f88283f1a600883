#pragma once
// How every read of the maintainer's indexes at one moment begins: their
// guard first, shared, then the stamp the read answers at. The maintainer
// changes the indexes only under the guard, alone, so while it is held
// they hold exactly the journal up to the sequence they report whole, and
// no commit after a stamp read since.

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>

#include "index_api/index.h"
#include "index_api/index_guard.h"
#include "model/error.h"

namespace zelkor::kernel {

class Kernel;

// A read's hold on the maintainer's indexes and the stamp it answers at.
// Holds the guard until it goes: the maintainer must outlive it. Move-only.
class IndexHold {
 public:
  // What the indexes hold whole (whole_through: none where they cannot
  // tell) to the stamp the read answers at.
  using StampOf = std::function<model::Result<uint64_t>(std::optional<uint64_t> whole)>;

  // Takes m's guard shared (none without m, or where m has none) and reads
  // what the indexes hold whole under it; then the stamp, stamp_of(whole);
  // then runs the tuning's after_stamp hook with the stamp. Errors of
  // stamp_of are returned.
  // REQUIRES: the caller holds no guard of m's (it is not recursive).
  static model::Result<IndexHold> take(const Kernel& kernel, const index::IndexMaintainerApi* m,
                                       const StampOf& stamp_of);

  uint64_t stamp() const { return stamp_; }

  IndexHold() = default;
  IndexHold(IndexHold&&) = default;
  IndexHold& operator=(IndexHold&&) = default;

 private:
  std::shared_lock<index::IndexGuard> guard_;
  uint64_t stamp_ = 0;
};

}  // namespace zelkor::kernel
