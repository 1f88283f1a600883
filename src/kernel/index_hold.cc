/*
 * Pairs a shared guard on the indexes with a read stamp chosen while that guard is held.
 */
#include "kernel/index_hold.h"

#include "kernel/kernel.h"

namespace zelkor::kernel {

model::Result<IndexHold> IndexHold::take(const Kernel& kernel, const index::IndexMaintainerApi* m,
                                         const StampOf& stamp_of) {
  IndexHold hold;
  std::optional<uint64_t> whole;
  if (m) {
    if (index::IndexGuard* guard = m->guard()) hold.guard_ = std::shared_lock(*guard);
    whole = m->whole_through();
  }
  // If stamp_of fails, the early return destroys hold, which releases the guard.
  hold.stamp_ = ZK_TRY(stamp_of(whole));
  if (const auto& hook = kernel.tuning().after_stamp) hook(hold.stamp_);
  return hold;
}

}  // namespace zelkor::kernel
