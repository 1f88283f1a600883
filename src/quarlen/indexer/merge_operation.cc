/*
 * Tracks planned merges by the lifetime of their handles. Constructing an operation puts a weak
 * pointer to its shared Inner into the inventory's registry; when the last handle goes, Inner's
 * destructor removes the entry and wakes the waiters. One mutex guards the list, and that
 * destructor takes it, so no last handle may be dropped while the mutex is held.
 */
#include "quarlen/indexer/merge_operation.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace zelkor::quarlen::indexer {

struct MergeOperationInventory::Registry {
  std::mutex mu;
  std::condition_variable cv;  // notified whenever an operation registers or goes
  std::vector<std::weak_ptr<MergeOperation::Inner>> operations;  // guarded by mu
};

// Shares ownership of the registry, which can therefore outlive the inventory; the registry points
// back only weakly, so there is no cycle.
struct MergeOperation::Inner {
  Inner(Opstamp target, std::vector<SegmentId> ids, std::shared_ptr<MergeOperationInventory::Registry> r)
      : target_opstamp(target), segment_ids(std::move(ids)), registry(std::move(r)) {}
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;

  const Opstamp target_opstamp;
  const std::vector<SegmentId> segment_ids;
  const std::shared_ptr<MergeOperationInventory::Registry> registry;

  ~Inner() {
    {
      std::lock_guard lock(registry->mu);
      // The strong count is already zero when this destructor runs, so the operation's own entry
      // counts as expired here.
      std::erase_if(registry->operations, [](const auto& weak) { return weak.expired(); });
    }
    registry->cv.notify_all();
  }
};

MergeOperationInventory::MergeOperationInventory() : registry_(std::make_shared<Registry>()) {}

std::vector<MergeOperation> MergeOperationInventory::list() const {
  std::vector<MergeOperation> live;
  std::lock_guard lock(registry_->mu);
  for (const auto& weak : registry_->operations) {
    if (auto inner = weak.lock()) live.push_back(MergeOperation(std::move(inner)));
  }
  return live;
}

std::set<SegmentId> MergeOperationInventory::segment_ids_in_merge() const {
  // Taken out of the lock first: dropping the last handle of an operation
  // takes the lock again.
  const std::vector<MergeOperation> live = list();
  std::set<SegmentId> ids;
  for (const MergeOperation& op : live) ids.insert(op.segment_ids().begin(), op.segment_ids().end());
  return ids;
}

void MergeOperationInventory::wait_until_empty() const {
  std::unique_lock lock(registry_->mu);
  // Tests expired() rather than lock(): a temporary strong handle could become the last one and
  // run ~Inner under this mutex. A caller that itself holds a handle waits forever.
  registry_->cv.wait(lock, [&] {
    return std::all_of(registry_->operations.begin(), registry_->operations.end(),
                       [](const auto& weak) { return weak.expired(); });
  });
}

MergeOperation::MergeOperation(const MergeOperationInventory& inventory, Opstamp target_opstamp,
                               std::vector<SegmentId> segment_ids)
    : inner_(std::make_shared<Inner>(target_opstamp, std::move(segment_ids), inventory.registry_)) {
  if (inner_->segment_ids.empty()) {
    std::fputs("Segment_ids cannot be empty.\n", stderr);
    std::abort();
  }
  {
    std::lock_guard lock(inner_->registry->mu);
    inner_->registry->operations.push_back(inner_);
  }
  inner_->registry->cv.notify_all();
}

Opstamp MergeOperation::target_opstamp() const { return inner_->target_opstamp; }

const std::vector<SegmentId>& MergeOperation::segment_ids() const { return inner_->segment_ids; }

}  // namespace zelkor::quarlen::indexer
