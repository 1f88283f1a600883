#pragma once
// MergeOperation: one planned merge, its sources and the opstamp up to which
// their deletes are applied before merging. The operation is live while
// any handle to it exists (the planner, the merge job, the end-of-merge
// task); while live, its sources are kept out of further planning. The
// inventory lists the live operations and lets a caller wait until none
// is left.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "quarlen/indexer/stamper.h"
#include "quarlen/schema/index_meta.h"

namespace zelkor::quarlen::indexer {

class MergeOperation;

// A cloneable handle; copies share one registry. Thread-safe: its mutex is
// only ever taken alone.
class MergeOperationInventory {
 public:
  MergeOperationInventory();

  // The operations still alive, in registration order.
  std::vector<MergeOperation> list() const;
  // Every source id of every live operation.
  std::set<SegmentId> segment_ids_in_merge() const;
  // Blocks until no operation is live.
  void wait_until_empty() const;

 private:
  friend class MergeOperation;
  struct Registry;
  std::shared_ptr<Registry> registry_;
};

class MergeOperation {
 public:
  // Registers the operation in `inventory`. REQUIRES: `segment_ids` is not
  // empty.
  MergeOperation(const MergeOperationInventory& inventory, Opstamp target_opstamp, std::vector<SegmentId> segment_ids);

  Opstamp target_opstamp() const;
  // The sources, in the order the merge policy gave them.
  const std::vector<SegmentId>& segment_ids() const;

 private:
  friend class MergeOperationInventory;
  struct Inner;
  explicit MergeOperation(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace zelkor::quarlen::indexer
